#!/usr/bin/env bash
# Stops the throw-away PostgreSQL server of DIR (and its standby), if they run, and removes DIR.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/pg-common.sh"
dir=${1:?usage: pg-stop.sh DIR}
# A test that froze a backend (SIGSTOP) and ended before letting it go would hold the stop up
# for a minute: every process of the server of data folder $1 goes on first.
continue_all() {
  local postmaster children
  postmaster=$(head -n 1 "$1/postmaster.pid" 2>/dev/null) || return 0
  [ -n "$postmaster" ] || return 0
  children=$(ps -o pid= --ppid "$postmaster")
  # shellcheck disable=SC2086 # one word for each process
  kill -CONT "$postmaster" $children 2>/dev/null || true
}
# The standby of pg-standby.sh first, then the primary.
if [ -f "$dir/standby/postmaster.pid" ]; then
  continue_all "$dir/standby"
  "${as_pg[@]}" "$pg_bin/pg_ctl" -D "$dir/standby" -w -t 60 -m fast stop >/dev/null ||
    "${as_pg[@]}" "$pg_bin/pg_ctl" -D "$dir/standby" -m immediate stop >/dev/null
fi
if [ -f "$dir/data/postmaster.pid" ]; then
  continue_all "$dir/data"
  "${as_pg[@]}" "$pg_bin/pg_ctl" -D "$dir/data" -w -t 60 -m fast stop >/dev/null ||
    "${as_pg[@]}" "$pg_bin/pg_ctl" -D "$dir/data" -m immediate stop >/dev/null
fi
rm -rf "$dir"
