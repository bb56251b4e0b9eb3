#!/usr/bin/env bash
# The server's pages in Debian's chromium, headless: srv_lumbrio_svc serves a demo store with
# the web port and the status page on loopback; browser/kiosk.mjs drives the kiosk page, then
# browser/status.mjs puts a short load on the terminals' port and reads the status page. Both
# go through puppeteer-core, which is installed from npm into the build folder on the first run.
#   browser_test.sh SRV_LUMBRIO_SVC LUMBRIO_DB WORK_DIR SCREENSHOT_DIR
set -euo pipefail
svc=$1 db=$2 work=$3 shots=$4
here=$(cd "$(dirname "$0")" && pwd)

. "$here/browser_common.sh"
prepare_browser "$work"

"$db" demo "$run/Srv_Drel.db" >/dev/null
# The beer, which has breaks and a pack's barcode, on offer from a week ago to next year: every
# tier and the pack strike their regular prices.
printf 'Codigo;Descrip;Precio;Tiene_Ofer;Fec_ini_ofer;Fec_fin_ofer;Pct_ofer\n7501064191015;CERVEZA CLARA LATA 355 ML;22,50;1;%s;%s 23:59;0,10\n' \
  "$(date -d '-7 days' +%F)" "$(date -d '+365 days' +%F)" >"$run/oferta.csv"
"$db" import "$run/Srv_Drel.db" "$run/oferta.csv" --update >/dev/null
# The soda with five price levels and no break: a customer is shown its first price only.
printf 'Codigo;Descrip;Precio;Precio2;Precio3;Precio4;Precio5\n7501055300075;REFRESCO COLA 600 ML;18,50;18;17,50;17;16,50\n' \
  >"$run/niveles.csv"
"$db" import "$run/Srv_Drel.db" "$run/niveles.csv" --update >/dev/null
pantalla=3
anuncio=2
write_conf() {
  cat <<INI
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
}
start_server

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
