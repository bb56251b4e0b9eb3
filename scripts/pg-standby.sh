#!/usr/bin/env bash
# Adds a hot standby to the throw-away PostgreSQL server of DIR (started by pg-start.sh): a base
# backup of it in DIR/standby (pg_basebackup -R, streaming from the primary's socket), started on
# 127.0.0.1 on a port of its own. Extra server settings for the standby may follow DIR
# ("-c max_standby_streaming_delay=0"). Prints the export lines that tell the tests where it is;
# pg-stop.sh DIR stops it with the primary.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/pg-common.sh"
dir=${1:?usage: pg-standby.sh DIR [SERVER OPTIONS...]}
shift
primary_port=$(cat "$dir/port")

"${as_pg[@]}" "$pg_bin/pg_basebackup" -h "$dir" -p "$primary_port" -U postgres \
  -D "$dir/standby" -R -X stream -c fast >"$dir/standby-backup.log" 2>&1 ||
  { cat "$dir/standby-backup.log" >&2; exit 1; }

start_on_free_port "$dir/standby" "$dir/standby.log" "$dir" "$*" || exit 1
echo "$port" >"$dir/standby-port"
echo "$*" >"$dir/standby-options"

cat <<VARS
export LUMBRIO_PG_STANDBY_PORT=$port
export LUMBRIO_PG_STANDBY_STOP="$here/pg-restart.sh $dir stop standby"
export LUMBRIO_PG_STANDBY_START="$here/pg-restart.sh $dir start standby"
VARS
