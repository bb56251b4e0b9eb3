# Shared by the tests that drive srv_lumbrio on a desktop (source xsession.sh first): checks
# and their report, the server started in the background, its tray icon and the icon's menu,
# found and clicked with xdotool. start_server runs $SRV with its output in
# $XS_WORK/server.log; listening needs PORT.

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
pass() { echo "ok: $*"; }
report() {
    if ((failures > 0)); then
        echo "$failures check(s) failed; last server log:" >&2
        cat "$XS_WORK/server.log" >&2 || true
        exit 1
    fi
}
# need DESCRIPTION COMMAND...: like wait_until, but the test cannot go on without it.
need() {
    wait_until "$@" || {
        fail "$1"
        report
    }
}

SERVER_PID=
start_server() { # CONF [ARGS...]
    local conf=$1
    shift
    LUMBRIO_CONF=$conf "$SRV" "$@" >"$XS_WORK/server.log" 2>&1 &
    SERVER_PID=$!
    XS_PIDS+=("$SERVER_PID")
}
# Waits for the server to end; its status in SERVER_STATUS.
wait_server_exit() {
    wait_until "srv_lumbrio to end" bash -c "! kill -0 $SERVER_PID"
    SERVER_STATUS=0
    wait "$SERVER_PID" || SERVER_STATUS=$?
}

# The icon: our window that the window manager's tray has embedded.
tray_icon() {
    local w
    for w in $(xdotool search --onlyvisible --classname '^srv_lumbrio$' 2>/dev/null); do
        if xwininfo -children -id "$w" | grep -q 'Parent window id: .*"YXTrayEmbedder"'; then
            echo "$w"
            return 0
        fi
    done
    return 1
}
main_window() { xdotool search --onlyvisible --name '^Srv Lumbrio$' 2>/dev/null | head -n1; }
error_box() { xdotool search --onlyvisible --name '^Error$' 2>/dev/null | head -n1; }
no_main_window() { [ -z "$(main_window)" ]; }
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; }
not_listening() { ! listening; }
# The popup menu: the visible srv_lumbrio window that is neither the icon nor the about window.
popup_menu() {
    local w icon
    icon=$(tray_icon)
    for w in $(xdotool search --onlyvisible --classname '^srv_lumbrio$' 2>/dev/null); do
        [ "$w" = "$icon" ] && continue
        [ "$(xdotool getwindowname "$w")" = "Srv Lumbrio" ] && continue
        echo "$w"
        return 0
    done
    return 1
}
# Absolute position and size of a window's client area: sets WX WY WW WH.
geometry() {
    local info
    [ -n "$1" ] || return 1 # xwininfo without a window would wait for a click
    info=$(xwininfo -id "$1") || return 1
    WX=$(awk '/Absolute upper-left X/ {print $4}' <<<"$info")
    WY=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$info")
    WW=$(awk '/Width:/ {print $2}' <<<"$info")
    WH=$(awk '/Height:/ {print $2}' <<<"$info")
}
# screenshot GEOMETRY FILE: a part of the screen. xwd takes no pointer grab, which would close
# an open popup menu.
screenshot() {
    sleep 0.3 # let the window manager's frame finish drawing
    xwd -root -silent >"$XS_WORK/screen.xwd" && convert "$XS_WORK/screen.xwd" -crop "$1" +repage "$2"
}
# The tray lays a new icon out in steps: wait until the icon stays put before using it.
LAST_ICON_PLACE=
icon_settled() {
    local place
    geometry "$(tray_icon)" || return 1
    place="$WX,$WY,$WW,$WH"
    if [ "$place" = "$LAST_ICON_PLACE" ]; then
        return 0
    fi
    LAST_ICON_PLACE=$place
    sleep 0.5
    return 1
}
click_icon() { # BUTTON [REPEAT]
    geometry "$(tray_icon)" || return 1
    xdotool mousemove $((WX + WW / 2)) $((WY + WH / 2)) click --repeat "${2:-1}" --delay 80 "$1"
}
# Opens the icon's menu. The window manager may take the first click after another window
# closed for itself, and a menu opened while the tray still lays out a new icon may close again
# at once: check that the menu stays open, else click again.
open_menu() {
    local attempt
    for attempt in 1 2 3 4 5; do
        wait_until "the tray icon to settle" icon_settled || return 1
        # Escape first: it ends whatever the window manager may still hold from the last window
        # that closed, which otherwise swallows the next click.
        xdotool key Escape
        click_icon 3 || return 1
        if WAIT_SECONDS=3 wait_until "the tray menu" popup_menu 2>/dev/null; then
            sleep 0.5
            popup_menu >/dev/null && return 0
        fi
    done
    echo "FAIL: no tray menu after 5 right-clicks" >&2
    return 1
}
click_menu_item() { # INDEX (0: "&Acerca de ...", 1: "&Salir")
    local menu
    menu=$(popup_menu) || return 1
    geometry "$menu" || return 1
    # Two items of equal height fill the menu.
    xdotool mousemove $((WX + WW / 2)) $((WY + WH * (2 * $1 + 1) / 4)) click 1
}
