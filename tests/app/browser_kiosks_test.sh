#!/usr/bin/env bash
# The kiosks' watch in Debian's chromium, headless: srv_lumbrio_svc serves a demo store with
# [KIOSCOS] naming a browser kiosk (127.0.0.1) and a terminal kiosk (127.0.0.2), the web port and
# the status page on loopback, its kiosk minute shortened to MINUTE_MS (LUMBRIO_MINUTO_KIOSCOS_MS)
# so that several absences pass in seconds; browser/kiosks.mjs drives it. puppeteer-core is
# installed from npm into the build folder on the first run, as for browser_test.sh.
#   browser_kiosks_test.sh SRV_LUMBRIO_SVC LUMBRIO_DB WORK_DIR SCREENSHOT_DIR
set -euo pipefail
svc=$1 db=$2 work=$3 shots=$4
here=$(cd "$(dirname "$0")" && pwd)
minute_ms=2000

command -v node >/dev/null || { echo "node is missing (scripts/install-deps.sh)"; exit 1; }
[ -x /usr/bin/chromium ] || { echo "chromium is missing (scripts/install-deps.sh)"; exit 1; }

mkdir -p "$work"
if ! cmp -s "$here/browser/package.json" "$work/package.json" ||
   [ ! -d "$work/node_modules/puppeteer-core" ]; then
  cp "$here/browser/package.json" "$work/package.json"
  (cd "$work" && npm install --no-audit --no-fund --loglevel=error)
fi

run=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$run"
}
trap cleanup EXIT

free_port() {
  node -e "const s = require('net').createServer().listen(0, '127.0.0.1',
             () => { console.log(s.address().port); s.close(); })"
}

"$db" demo "$run/Srv_Drel.db" >/dev/null
for attempt in 1 2 3 4 5; do
  terminal_port=$(free_port)
  web_port=$(free_port)
  status_port=$(free_port)
  cat >"$run/Conf.ini" <<INI
[SRV_DREL]
BASE=Srv_Drel.db
[TCP]
PUERTO=$terminal_port
[WEB]
PUERTO=$web_port
DIRECCION=127.0.0.1
[ESTADO]
PUERTO=$status_port
[KIOSCOS]
Entrada=127.0.0.1
Caja 2 <sur>=127.0.0.2
AUSENCIA=3
INI
  LUMBRIO_MINUTO_KIOSCOS_MS=$minute_ms LUMBRIO_CONF="$run/Conf.ini" "$svc" 2>"$run/server.log" &
  server=$!

  ready=
  for _ in $(seq 100); do
    if node -e "Promise.all(['http://127.0.0.1:$web_port/kiosco', 'http://127.0.0.1:$status_port/']
                              .map((u) => fetch(u).then((r) => r.ok)))
                  .then((ok) => process.exit(ok.every(Boolean) ? 0 : 1), () => process.exit(1))"; then
      ready=1
      break
    fi
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$ready" ] && break
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  if [ "$attempt" = 5 ] || ! grep -q 'already in use\|cannot listen' "$run/server.log"; then
    cat "$run/server.log"
    exit 1
  fi
done

cp "$here/browser/checks.mjs" "$here/browser/kiosks.mjs" "$work/"
node "$work/kiosks.mjs" "http://127.0.0.1:$web_port" "http://127.0.0.1:$status_port" \
  "$terminal_port" "$run/server.log" "$minute_ms" "$shots" ||
  { cat "$run/server.log"; exit 1; }
