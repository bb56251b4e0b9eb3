#!/usr/bin/env bash
# Runs a command against a throw-away chain on loopback: a PostgreSQL primary (pg-start.sh) with
# TLS for "localhost" (pg-tls.sh) and a hot standby streaming from it (pg-standby.sh), all in a
# temporary folder removed afterwards whatever the outcome. The command's exit status is
# returned.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -gt 0 ] || { echo "usage: pg-chain-test.sh COMMAND [ARGS...]" >&2; exit 2; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/lumbrio-pg.XXXXXX")
trap '"$here/pg-stop.sh" "$dir"' EXIT
trap 'exit 130' INT TERM

eval "$("$here/pg-start.sh" "$dir")"
eval "$("$here/pg-tls.sh" "$dir")"
eval "$("$here/pg-standby.sh" "$dir")"
set +e
"$@"
status=$?
set -e
exit $status
