#!/usr/bin/env bash
# srv_lumbrio on a desktop: tray icon, menu, about window, exit paths, and the window shown at
# start when there is no system tray. Drives a private Xvfb + icewm with xdotool.
# Usage: desktop_test.sh SRV_LUMBRIO LUMBRIO_DB SCREENSHOT_DIR
set -euo pipefail
SRV=$1
LUMBRIO_DB=$2
SHOTS=$3
. "$(dirname "$0")/xsession.sh"
. "$(dirname "$0")/desktop.sh"
start_xsession tray

STORE="$XS_WORK/Srv_Drel.db"
"$LUMBRIO_DB" demo "$STORE" >/dev/null
PORT=$((20000 + RANDOM % 20000))
printf '[SRV_DREL]\nBASE=%s\n[TCP]\nPUERTO=%s\n' "$STORE" "$PORT" >"$XS_WORK/Conf.ini"
printf '[SRV_DREL]\nBASE=missing.db\n[TCP]\nPUERTO=%s\n' "$PORT" >"$XS_WORK/Bad.ini"

echo "== a failed connection shows the error box and never the icon"
start_server "$XS_WORK/Bad.ini"
if wait_until "the error box" error_box; then
    [ -z "$(tray_icon)" ] && pass "no tray icon while the error is shown" || fail "tray icon shown"
    # The box may still be settling when first seen: press OK until the server has gone.
    dismiss() {
        xdotool search --onlyvisible --name '^Error$' windowactivate --sync key Return 2>/dev/null
        ! kill -0 "$SERVER_PID" 2>/dev/null
    }
    wait_until "the error box to be dismissed" dismiss || fail "error box not dismissed"
    wait_server_exit
    [ "$SERVER_STATUS" = 0 ] && pass "status 0 after the error box" ||
        fail "status $SERVER_STATUS after the error box"
else
    fail "no error box"
    kill "$SERVER_PID" 2>/dev/null || true
fi

echo "== started: icon shown, window hidden, port open"
start_server "$XS_WORK/Conf.ini"
need "the tray icon" tray_icon
need "the listener" listening
no_main_window && pass "window hidden at start" || fail "window shown at start"

echo "== a second start beside the tray: the tray's information box and status 0; the headless"
echo "   server's refusal, status 1 and the tray's process named"
# The error box above went with a Return sent as its window closed; the X server may still hold
# the key down, and its repeat would dismiss the next box at once.
xdotool keyup Return 2>/dev/null || true
LUMBRIO_CONF="$XS_WORK/Conf.ini" "$SRV" >"$XS_WORK/second.log" 2>&1 &
SECOND_PID=$!
XS_PIDS+=("$SECOND_PID")
information_box() { xdotool search --onlyvisible --name '^Information$' 2>/dev/null | head -n1; }
if wait_until "the information box" information_box; then
    dismiss_information() {
        xdotool search --onlyvisible --name '^Information$' windowactivate --sync key Return \
            2>/dev/null
        ! kill -0 "$SECOND_PID" 2>/dev/null
    }
    wait_until "the information box to be dismissed" dismiss_information ||
        fail "information box not dismissed"
    xdotool keyup Return 2>/dev/null || true
    second_status=0
    wait "$SECOND_PID" || second_status=$?
    [ "$second_status" = 0 ] && pass "second tray start: status 0" ||
        fail "second tray start: status $second_status"
else
    fail "no information box for a second start"
    kill "$SECOND_PID" 2>/dev/null || true
fi
headless_status=0
LUMBRIO_HEADLESS=1 LUMBRIO_CONF="$XS_WORK/Conf.ini" "$SRV" >"$XS_WORK/headless.log" 2>&1 ||
    headless_status=$?
[ "$headless_status" = 1 ] && pass "headless start beside the tray: status 1" ||
    fail "headless start beside the tray: status $headless_status"
grep -qx "srv_lumbrio: the instance lock $XDG_RUNTIME_DIR/srv_lumbrio.lock is held by process $SERVER_PID" \
    "$XS_WORK/headless.log" && pass "the tray's process named" ||
    fail "the headless refusal: $(cat "$XS_WORK/headless.log")"
[ -n "$(tray_icon)" ] && listening && pass "the tray goes on" || fail "tray icon or listener gone"

echo "== the tray menu"
open_menu && pass "right-click opens the menu" || report
mkdir -p "$SHOTS"
geometry "$(popup_menu)" || report
screenshot 1024x768+$((WX - 60))+$((WY - 40)) "$SHOTS/tray-menu.png"
click_menu_item 0 || fail "menu closed before its first item was clicked"
need "the about window after \"Acerca de ...\"" main_window

W=$(main_window)
geometry "$W" || report
[ "$WW" = 264 ] && [ "$WH" = 144 ] && pass "client area 264 x 144" ||
    fail "client area ${WW}x${WH}"
centre_x=$((WX + WW / 2))
((centre_x >= 502 && centre_x <= 522)) && pass "centred" || fail "not centred (x $WX)"
screenshot $((WW + 40))x$((WH + 60))+$((WX - 20))+$((WY - 35)) "$SHOTS/about-window.png"

echo "== \"&Aceptar\" hides, double-click shows, a second double-click keeps it shown"
xdotool key --window "$W" alt+a
wait_until "the window to hide" no_main_window && pass "Alt+A hides the window" ||
    fail "window still shown after Alt+A"
[ -n "$(tray_icon)" ] && listening && pass "icon and listener stay" || fail "icon or listener gone"
need "the tray icon to settle" icon_settled
click_icon 1 2 || fail "no icon to double-click"
need "the window after a double-click" main_window
click_icon 1 2 || fail "no icon to double-click"
sleep 0.5 # nothing should happen; give a wrong toggle the chance to show
[ -n "$(main_window)" ] && pass "second double-click leaves it shown" || fail "window toggled off"

echo "== the close box ends the server with status 0"
geometry "$(main_window)" || report
xdotool mousemove $((WX + WW - 14)) $((WY - 10)) click 1
wait_server_exit
[ "$SERVER_STATUS" = 0 ] && pass "close box: status 0" || fail "close box: status $SERVER_STATUS"
wait_until "the port to close" not_listening || fail "port still open"

echo "== \"&Salir\" ends the server with status 0 (window never shown)"
start_server "$XS_WORK/Conf.ini"
need "the tray icon" tray_icon
need "the listener" listening
open_menu || report
click_menu_item 1 || fail "menu closed before its second item was clicked"
wait_server_exit
[ "$SERVER_STATUS" = 0 ] && pass "Salir: status 0" || fail "Salir: status $SERVER_STATUS"

echo "== without a system tray the window is shown at start"
kill "${XS_PIDS[1]}" # the window manager and its tray
wait "${XS_PIDS[1]}" 2>/dev/null || true
start_server "$XS_WORK/Conf.ini"
wait_until "the window" main_window && pass "window shown without a tray" ||
    fail "no window without a tray"
wait_until "the listener" listening || fail "port not open"
kill -TERM "$SERVER_PID" 2>/dev/null || true # it may have ended already: report says so
wait_server_exit
[ "$SERVER_STATUS" = 0 ] && pass "SIGTERM: status 0" || fail "SIGTERM: status $SERVER_STATUS"

report
echo "all desktop checks passed"
