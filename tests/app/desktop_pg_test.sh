#!/usr/bin/env bash
# srv_lumbrio on a desktop against the throw-away PostgreSQL server of scripts/pg-test.sh
# (LUMBRIO_PG_*): with the backend of its database session frozen (SIGSTOP, as a database host
# under heavy swap or a paused virtual machine) while it holds a terminal's request, the server
# stopped through the tray menu's "&Salir", or with SIGTERM, ends within 3 s with status 0.
# Drives a private Xvfb + icewm with xdotool.
# Usage: pg-test.sh desktop_pg_test.sh SRV_LUMBRIO LUMBRIO_DB LUMBRIO_CHECK
set -euo pipefail
SRV=$1
LUMBRIO_DB=$2
CHECK=$3
. "$(dirname "$0")/xsession.sh"
. "$(dirname "$0")/desktop.sh"
[ -n "${LUMBRIO_PG_PORT:-}" ] || {
    echo "run this test through scripts/pg-test.sh" >&2
    exit 2
}

# The frozen backend is let go again whatever happens, before the X session goes.
FROZEN=
thaw() {
    [ -z "$FROZEN" ] || kill -CONT "$FROZEN" 2>/dev/null || true
    FROZEN=
}
trap 'thaw; stop_xsession' EXIT
trap 'exit 130' INT TERM
start_xsession tray

"$LUMBRIO_DB" demo "postgresql://$LUMBRIO_PG_USER:$LUMBRIO_PG_PASSWORD@$LUMBRIO_PG_HOST:$LUMBRIO_PG_PORT/$LUMBRIO_PG_DATABASE" >/dev/null
PORT=$((20000 + RANDOM % 20000))
# ESPERA of 10 s: the server would break the session off itself only after twice that, so the
# stop alone has to free it from the held statement.
printf '[SRV_DREL]\nIP=%s\nPUERTO_BD=%s\nBASE=%s\nUSUARIO=%s\nCLAVE=%s\nESPERA=10000\n[TCP]\nPUERTO=%s\n' \
    "$LUMBRIO_PG_HOST" "$LUMBRIO_PG_PORT" "$LUMBRIO_PG_DATABASE" "$LUMBRIO_PG_USER" \
    "$LUMBRIO_PG_PASSWORD" "$PORT" >"$XS_WORK/Conf.ini"

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; }
# The backend of the server's one database session, in SESSION; those of a server before it may
# take a moment to go.
one_session() {
    local pids
    pids=$(PGPASSWORD=$LUMBRIO_PG_PASSWORD psql -XAt -h "$LUMBRIO_PG_HOST" -p "$LUMBRIO_PG_PORT" \
        -U "$LUMBRIO_PG_USER" -d "$LUMBRIO_PG_DATABASE" \
        -c "SELECT pid FROM pg_stat_activity WHERE application_name = 'lumbrio'") || return 1
    [ -n "$pids" ] && [ "$(wc -l <<<"$pids")" = 1 ] || return 1
    SESSION=$pids
}
# Bytes that have arrived on the TCP sockets of process $1 and that it has not read yet.
unread_bytes() {
    local fd target inodes=" " sum=0 queues inode
    for fd in /proc/"$1"/fd/*; do
        target=$(readlink "$fd" 2>/dev/null) || continue
        [[ $target =~ ^socket:\[([0-9]+)\]$ ]] && inodes+="${BASH_REMATCH[1]} "
    done
    # sl local remote st tx_queue:rx_queue tr:when retrnsmt uid timeout inode ...
    while read -r _ _ _ _ queues _ _ _ _ inode _; do
        [[ $inodes == *" $inode "* ]] && sum=$((sum + 16#${queues#*:}))
    done < <(tail -q -n +2 /proc/net/tcp /proc/net/tcp6 2>/dev/null)
    echo "$sum"
}
request_held() { (($(unread_bytes "$FROZEN") > 0)); }
server_gone() { ! kill -0 "$SERVER_PID" 2>/dev/null; }
now_ms() { echo $((${EPOCHREALTIME/./} / 1000)); }

stop_by_salir() {
    click_menu_item 1
}
stop_by_sigterm() {
    kill -TERM "$SERVER_PID"
}

# frozen_stop NAME: the server started, a code answered, the backend frozen, a second code held
# by it, then stop_by_NAME; the server is to end within 3 s, with status 0 and its last log line.
frozen_stop() {
    local name=$1 check_pid started took
    echo "== stopped by $name while the backend of its database session is frozen"
    start_server "$XS_WORK/Conf.ini"
    need "the tray icon" tray_icon
    need "the listener" listening
    "$CHECK" --port "$PORT" --timeout 10000 750 >/dev/null || fail "$name: code 750 not answered"
    need "the server's one database session" one_session
    FROZEN=$SESSION
    kill -STOP "$FROZEN"
    if [ "$name" = salir ]; then
        open_menu || report
    fi
    "$CHECK" --port "$PORT" --timeout 30000 751 >"$XS_WORK/held.log" 2>&1 &
    check_pid=$!
    XS_PIDS+=("$check_pid")
    need "the request to reach the frozen backend" request_held

    started=$(now_ms)
    "stop_by_$name" || fail "$name: could not be asked to stop"
    wait_until "srv_lumbrio to end" server_gone || report
    took=$(($(now_ms) - started))
    ((took <= 3000)) && pass "$name: ended after $took ms" || fail "$name: ended after $took ms"
    SERVER_STATUS=0
    wait "$SERVER_PID" || SERVER_STATUS=$?
    [ "$SERVER_STATUS" = 0 ] && pass "$name: status 0" || fail "$name: status $SERVER_STATUS"
    [ "$(tail -n 1 "$XS_WORK/server.log")" = "srv_lumbrio: stopped" ] &&
        pass "$name: the log ends with the stop" || fail "$name: the log does not end with the stop"
    # The held request's terminal is not left waiting: its connection went with the server.
    wait_until "the held request's connection to close" bash -c "! kill -0 $check_pid" &&
        pass "$name: the held request's connection was closed" ||
        fail "$name: the held request's connection stayed open"
    wait "$check_pid" || true
    thaw
}

frozen_stop salir
frozen_stop sigterm

report
echo "all desktop checks on PostgreSQL passed"
