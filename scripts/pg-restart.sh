#!/usr/bin/env bash
# Restarts the throw-away PostgreSQL server of DIR (started by pg-start.sh), dropping every
# session, as a database restart in a store would; "stop" and "start" do each half alone, on
# the same port (a database host that goes away and comes back).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/pg-common.sh"
dir=${1:?usage: pg-restart.sh DIR [restart|stop|start]}
action=${2:-restart}
port=$(cat "$dir/port")
case "$action" in
  restart | start)
    "${as_pg[@]}" "$pg_bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 -m fast \
      -o "-c listen_addresses=127.0.0.1 -p $port -k $dir -c fsync=off" "$action" >/dev/null ;;
  stop)
    "${as_pg[@]}" "$pg_bin/pg_ctl" -D "$dir/data" -w -t 60 -m fast stop >/dev/null ;;
  *)
    echo "pg-restart.sh: unknown action '$action'" >&2
    exit 2 ;;
esac
