#!/usr/bin/env bash
# The server's pages in Debian's chromium, headless: srv_lumbrio_svc serves a demo store with
# the web port and the status page on loopback; browser/kiosk.mjs drives the kiosk page, then
# browser/status.mjs puts a short load on the terminals' port and reads the status page. Both
# go through puppeteer-core, which is installed from npm into the build folder on the first run.
#   browser_test.sh SRV_LUMBRIO_SVC LUMBRIO_DB WORK_DIR SCREENSHOT_DIR
set -euo pipefail
svc=$1 db=$2 work=$3 shots=$4
here=$(cd "$(dirname "$0")" && pwd)

command -v node >/dev/null || { echo "node is missing (scripts/install-deps.sh)"; exit 1; }
[ -x /usr/bin/chromium ] || { echo "chromium is missing (scripts/install-deps.sh)"; exit 1; }

# puppeteer-core, pinned in browser/package.json; installed again when that file changes.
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
pantalla=3
anuncio=2
# A port found free may be taken by another program before the server binds it: try again with
# other ports then.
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
PANTALLA=$pantalla
IMAGENES=fotos
ANUNCIOS=anuncios
ANUNCIO_SEGUNDOS=$anuncio
[ESTADO]
PUERTO=$status_port
INI
  LUMBRIO_CONF="$run/Conf.ini" "$svc" 2>"$run/server.log" &
  server=$!

  # Ready once the web port and the status page answer.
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

# Beside their node_modules, where an ES module looks for its imports.
cp "$here/browser/checks.mjs" "$here/browser/kiosk.mjs" "$here/browser/status.mjs" "$work/"
echo "== the kiosk page"
mkdir -p "$run/fotos" "$run/anuncios"
node "$work/kiosk.mjs" "http://127.0.0.1:$web_port" "$shots" "$pantalla" "$run/fotos" \
  "$run/anuncios" "$anuncio" ||
  { cat "$run/server.log"; exit 1; }
echo "== the status page"
node "$work/status.mjs" "http://127.0.0.1:$status_port" "$terminal_port" "$run/Srv_Drel.db" "$shots" ||
  { cat "$run/server.log"; exit 1; }
