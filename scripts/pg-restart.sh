#!/usr/bin/env bash
# Restarts the throw-away PostgreSQL server of DIR (started by pg-start.sh), dropping every
# session, as a database restart in a store would; "stop" and "start" do each half alone, on
# the same port (a database host that goes away and comes back). "standby" after the action
# names the standby of pg-standby.sh instead of the primary.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/pg-common.sh"
dir=${1:?usage: pg-restart.sh DIR [restart|stop|start] [standby]}
action=${2:-restart}
data=$dir/data
port=$(cat "$dir/port")
log=$dir/server.log
options=
if [ "${3:-}" = standby ]; then
  data=$dir/standby
  port=$(cat "$dir/standby-port")
  log=$dir/standby.log
  options=$(cat "$dir/standby-options")
fi
case "$action" in
  restart | start)
    "${as_pg[@]}" "$pg_bin/pg_ctl" -D "$data" -l "$log" -w -t 60 -m fast \
      -o "-c listen_addresses=127.0.0.1 -p $port -k $dir -c fsync=off $options" "$action" >/dev/null ;;
  stop)
    "${as_pg[@]}" "$pg_bin/pg_ctl" -D "$data" -w -t 60 -m fast stop >/dev/null ;;
  *)
    echo "pg-restart.sh: unknown action '$action'" >&2
    exit 2 ;;
esac
