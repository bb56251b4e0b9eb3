# Shared by the browser tests, sourced: the browser and puppeteer-core, a free loopback port,
# and srv_lumbrio_svc started on ports that are free, in a folder of its own ($run) that goes
# at the end with the server stopped.

run=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$run"
}
trap cleanup EXIT

# Debian's chromium and node must be there; puppeteer-core, pinned in browser/package.json, is
# installed from npm into the work folder, again when that file changes.
prepare_browser() { # WORK_DIR
  command -v node >/dev/null || { echo "node is missing (scripts/install-deps.sh)"; exit 1; }
  [ -x /usr/bin/chromium ] || { echo "chromium is missing (scripts/install-deps.sh)"; exit 1; }
  mkdir -p "$1"
  if ! cmp -s "$here/browser/package.json" "$1/package.json" ||
     [ ! -d "$1/node_modules/puppeteer-core" ]; then
    cp "$here/browser/package.json" "$1/package.json"
    (cd "$1" && npm install --no-audit --no-fund --loglevel=error)
  fi
}

free_port() {
  node -e "const s = require('net').createServer().listen(0, '127.0.0.1',
             () => { console.log(s.address().port); s.close(); })"
}

# Whether every one of the ports is listened on by the process pid: a port that answers may be
# another program's (another test's server that took it first), and then ours is not running.
owns_ports() { # PID PORT...
  local pid=$1 port
  shift
  for port in "$@"; do
    ss -Hltnp "sport = :$port" | grep -q "pid=$pid," || return 1
  done
}

# Starts the server ($svc) in $run on the Conf.ini that the caller's write_conf writes there for
# terminal_port, web_port and status_port, and waits until the web port and the status page
# answer, from that very process: it must still run and listen on all three ports itself. A port
# found free may be taken by another program before the server binds it: then it tries again
# with other ports. Sets server to its process.
start_server() {
  for attempt in 1 2 3 4 5; do
    terminal_port=$(free_port)
    web_port=$(free_port)
    status_port=$(free_port)
    write_conf >"$run/Conf.ini"
    LUMBRIO_CONF="$run/Conf.ini" "$svc" 2>"$run/server.log" &
    server=$!
    taken=
    for _ in $(seq 100); do
      kill -0 "$server" 2>/dev/null || break
      if node -e "Promise.all(['http://127.0.0.1:$web_port/kiosco', 'http://127.0.0.1:$status_port/']
                                .map((u) => fetch(u).then((r) => r.ok)))
                    .then((ok) => process.exit(ok.every(Boolean) ? 0 : 1), () => process.exit(1))"; then
        if owns_ports "$server" "$terminal_port" "$web_port" "$status_port"; then
          echo "server $server on ports $terminal_port, $web_port and $status_port"
          return 0
        fi
        taken=yes
        echo "attempt $attempt: a port answers that server $server does not listen on:"
        for port in "$terminal_port" "$web_port" "$status_port"; do
          ss -Hltnp "sport = :$port"
        done
        break
      fi
      sleep 0.1
    done
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    if [ "$attempt" = 5 ] ||
       { [ -z "$taken" ] && ! grep -q 'already in use\|cannot listen' "$run/server.log"; }; then
      echo "the server started here did not come up on its own ports:"
      cat "$run/server.log"
      exit 1
    fi
  done
}
