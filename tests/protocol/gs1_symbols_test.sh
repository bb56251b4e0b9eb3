#!/usr/bin/env bash
# Labels as real symbols. Each case below is drawn by Debian's zint (GS1 DataBar Expanded,
# GS1-128, Data Matrix or QR Code in its GS1 mode, or a plain QR Code or Data Matrix for a
# Digital Link) and decoded by Debian's ZXingReader into what a scanner sends: the symbology
# identifier, then the data with its group separators. The decoded bytes are read by the
# server's own reading (GS1_READ, one line: the GTIN, the weight in kg and the amount) and sent
# as codigo to the price API of srv_lumbrio_svc serving the demo store on loopback, whose
# description, weight and amount are compared. The images and decoded texts stay in WORK_DIR.
#   gs1_symbols_test.sh GS1_READ SRV_LUMBRIO_SVC LUMBRIO_DB WORK_DIR
set -euo pipefail
reader=$1 svc=$2 db=$3 work=$4

for tool in zint ZXingReader curl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh)"; exit 1; }
done
mkdir -p "$work"
run=$(mktemp -d)
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$run"
}
trap cleanup EXIT

# The demo store's items without taxes or offers: ARROZ SÚPER EXTRA 1 KG (7501003124111) at
# 32.00 and FRIJOL NEGRO 900 G (7501003340139) at 39.90; the coin is 0.01. A label's amount is
# the shown price times its weight: 0.750 kg of rice 24.00, 1.250 kg 40.00, 0.500 kg of beans
# 19.95.
# name|zint symbology|zint options|data|identifier|reading|description|weight|amount
cases=(
  "databar-weight|31|--gs1|[01]07501003124111[3103]000750|]e0|07501003124111 0.750 -|ARROZ|0.750|24.00"
  "databar-date-additional-id|31|--gs1|[01]07501003124111[11]260101[240]ART-17[3103]001250|]e0|07501003124111 1.250 -|ARROZ|1.250|40.00"
  "gs1-128-additional-id|16|--gs1|[01]07501003124111[240]ART-17[3103]000750|]C1|07501003124111 0.750 -|ARROZ|0.750|24.00"
  "gs1-128-expiry-time-amount|16|--gs1|[01]07501003340139[7003]2612311200[3922]1995|]C1|07501003340139 - 19.95|FRIJOL||19.95"
  "gs1-128-lot-last|16|--gs1|[01]07501003124111[3103]000750[10]L42|]C1|07501003124111 0.750 -|ARROZ|0.750|24.00"
  "gs1-128-undefined-ai|16|--gs1 --gs1nocheck|[01]07501003124111[3103]000750[26]12[3922]999|]C1|07501003124111 0.750 -|ARROZ|0.750|24.00"
  "datamatrix-internal-order|71|--gs1|[01]07501003124111[90]LOTE-A[400]PED-9[3103]001250|]d2|07501003124111 1.250 -|ARROZ|1.250|40.00"
  "datamatrix-pounds|71|--gs1|[01]07501003340139[3202]000110[3103]000500|]d2|07501003340139 0.500 -|FRIJOL|0.500|19.95"
  "qr-lot-serial-origin|58|--gs1|[01]07501003124111[10]L42[21]S9[422]484[3103]000750|]Q3|07501003124111 0.750 -|ARROZ|0.750|24.00"
  "qr-digital-link|58||https://id.gs1.org/01/07501003124111/10/L42?3103=000750&linkType=all|]Q1|07501003124111 0.750 -|ARROZ|0.750|24.00"
  "datamatrix-digital-link|71||https://tienda.example/01/07501003340139/235/TPX1/3103/000500|]d1|07501003340139 0.500 -|FRIJOL|0.500|19.95"
)

"$db" demo "$run/Srv_Drel.db" >/dev/null
# Ports picked at random: one taken by another program is tried again with others.
for attempt in 1 2 3 4 5; do
  terminal_port=$((20000 + RANDOM % 20000))
  web_port=$((terminal_port + 1))
  printf '[SRV_DREL]\nBASE=Srv_Drel.db\n[TCP]\nPUERTO=%s\n[WEB]\nPUERTO=%s\nDIRECCION=127.0.0.1\n' \
    "$terminal_port" "$web_port" >"$run/Conf.ini"
  LUMBRIO_CONF="$run/Conf.ini" "$svc" 2>"$run/server.log" &
  server=$!
  for _ in $(seq 100); do
    curl -sf -o /dev/null "http://127.0.0.1:$web_port/kiosco" && break 2
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=
  if [ "$attempt" = 5 ] || ! grep -q 'already in use\|cannot listen' "$run/server.log"; then
    cat "$run/server.log"
    exit 1
  fi
done

# The value of a string field of the label the price API's answer carries, or nothing.
label_field() { # JSON NAME
  sed -n 's/.*"etiqueta": *{\([^}]*\)}.*/\1/p' <<<"$1" |
    sed -n "s/.*\"$2\": *\"\\([^\"]*\\)\".*/\\1/p"
}

failures=0
failed() { echo "FAIL   $name: $*"; failures=$((failures + 1)); }
for case in "${cases[@]}"; do
  IFS='|' read -r name symbology options data identifier reading description weight amount <<<"$case"
  before=$failures
  # shellcheck disable=SC2086 # the options are words
  zint -b "$symbology" $options --quietzones --scale=4 -o "$work/$name.png" -d "$data"
  decoded=$(ZXingReader "$work/$name.png") || true
  if [ "$(sed -n 's/^Identifier: *//p' <<<"$decoded")" != "$identifier" ]; then
    failed "decoded as $(tr '\n' ' ' <<<"$decoded")"
    continue
  fi
  # What a scanner sends: the symbology identifier, then the data's bytes. (ZXingReader's
  # BytesECI would carry the identifier of the ECI protocol, ]d5 or ]Q4, which scanners send only
  # when set to transmit ECIs.)
  hex=$(sed -n 's/^Bytes: *//p' <<<"$decoded")
  { printf '%s' "$identifier"
    printf '%b' "$(sed 's/\([0-9A-F][0-9A-F]\) */\\x\1/g' <<<"$hex")"
  } >"$work/$name.txt"

  ours=$("$reader" <"$work/$name.txt")
  [ "$ours" = "$reading" ] || failed "the reading is '$ours', not '$reading'"

  answer=$(curl -s -G --data-urlencode "codigo@$work/$name.txt" \
    "http://127.0.0.1:$web_port/api/precio")
  grep -q "\"descripcion\": *\"$description" <<<"$answer" || failed "the price API answered $answer"
  [ "$(label_field "$answer" peso)" = "$weight" ] ||
    failed "the weight is '$(label_field "$answer" peso)', not '$weight': $answer"
  [ "$(label_field "$answer" importe)" = "$amount" ] ||
    failed "the amount is '$(label_field "$answer" importe)', not '$amount': $answer"
  [ "$failures" = "$before" ] && echo "ok     $name: $(od -An -c "$work/$name.txt" | tr -s ' \n' ' ')-> $ours"
done
if [ "$failures" -gt 0 ]; then
  echo "$failures failures"
  exit 1
fi
