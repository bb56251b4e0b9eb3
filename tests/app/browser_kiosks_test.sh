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

. "$here/browser_common.sh"
prepare_browser "$work"

"$db" demo "$run/Srv_Drel.db" >/dev/null
write_conf() {
  cat <<INI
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
}
export LUMBRIO_MINUTO_KIOSCOS_MS=$minute_ms
start_server

cp "$here/browser/checks.mjs" "$here/browser/kiosks.mjs" "$work/"
node "$work/kiosks.mjs" "http://127.0.0.1:$web_port" "http://127.0.0.1:$status_port" \
  "$terminal_port" "$run/server.log" "$minute_ms" "$shots" ||
  { cat "$run/server.log"; exit 1; }
