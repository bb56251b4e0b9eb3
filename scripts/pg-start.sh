#!/usr/bin/env bash
# Creates and starts a throw-away PostgreSQL server in DIR (a new, empty folder), listening on
# 127.0.0.1 only, with a role "lumbrio" (password "lumbrio-test", allowed to make roles) owning
# a database "drel".
# Prints the export lines that tell the tests where it is (LUMBRIO_PG_SOCKET: the folder of its
# Unix socket, where the superuser "postgres" logs in without a password; LUMBRIO_PG_LOG: its
# log). Stop it with pg-stop.sh DIR.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/pg-common.sh"

dir=${1:?usage: pg-start.sh DIR}
mkdir -p "$dir"
[ ${#as_pg[@]} -eq 0 ] || chown postgres: "$dir"

"${as_pg[@]}" "$pg_bin/initdb" -D "$dir/data" -U postgres -E UTF8 --locale=C.UTF-8 \
  --auth-local=trust --auth-host=scram-sha-256 >"$dir/initdb.log" 2>&1 ||
  { cat "$dir/initdb.log" >&2; exit 1; }

start_on_free_port "$dir/data" "$dir/server.log" "$dir" "" || exit 1
echo "$port" >"$dir/port"

"${as_pg[@]}" psql -q -h "$dir" -p "$port" -U postgres -d postgres -v ON_ERROR_STOP=1 \
  -c "CREATE ROLE lumbrio LOGIN CREATEROLE PASSWORD 'lumbrio-test'" \
  -c "CREATE DATABASE drel OWNER lumbrio" >&2

cat <<VARS
export LUMBRIO_PG_HOST=127.0.0.1
export LUMBRIO_PG_PORT=$port
export LUMBRIO_PG_USER=lumbrio
export LUMBRIO_PG_PASSWORD=lumbrio-test
export LUMBRIO_PG_DATABASE=drel
export LUMBRIO_PG_SOCKET=$dir
export LUMBRIO_PG_LOG=$dir/server.log
export LUMBRIO_PG_RESTART="$here/pg-restart.sh $dir"
export LUMBRIO_PG_STOP="$here/pg-restart.sh $dir stop"
export LUMBRIO_PG_START="$here/pg-restart.sh $dir start"
VARS
