# Shared by the load scripts: where the programs are, a work folder removed at the end with
# every process started through start_bg, the code mix and waiting for a server to answer.
src=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "${1:-$src/build}" && pwd)/bin
work=$(mktemp -d /tmp/lumbrio-load-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "${pgdir:-}" ]; then "$src/scripts/pg-stop.sh" "$pgdir" >/dev/null 2>&1 || true; fi
  rm -rf "$work" ${pgdir:+"$pgdir"}
}
trap cleanup EXIT

# The mix a store sees: six found items spread over the 100 000 generated ones for every two
# pack or alphanumeric codes and two unknown codes.
write_codes() {
  {
    for i in $(seq 0 599); do echo $((3000000000000 + (i * 7919) % 100000)); done
    for i in $(seq 0 39); do printf '17501064191012\n27501064191019\n17501055300072\nBOLILLO\nJIT-KG\n'; done
    for i in $(seq 0 199); do echo $((4000000000000 + i)); done
  } | shuf --random-source=<(yes) >"$1"
}

# N labels (default 1 000), on items spread over the 100 000 generated ones (their codes' check
# digits verify), each with a weight behind AIs the reading passes over by GS1's length rules, as
# a scanner sends them (symbology identifier, group separators): DataBar Expanded with a date and
# an additional identification (11, 240), GS1-128 with an expiry time (7003), Data Matrix with
# a lot, an internal code and an order number (10, 90, 400), and Digital Links with a lot in the
# path and an expiry time in the query.
write_labels() { # FILE [N]
  awk -v count="${2:-1000}" 'BEGIN {
    n = 0
    gs = sprintf("%c", 29)
    # About one code in ten has a check digit that verifies.
    step = int(100000 / (count * 10.5))
    if (step < 1) step = 1
    for (k = 0; k < 100000 && n < count; k += step) {
      code = "30000000" sprintf("%05d", k)
      sum = 0
      for (i = 12; i >= 1; i--) sum += substr(code, i, 1) * ((12 - i) % 2 == 0 ? 3 : 1)
      if ((10 - sum % 10) % 10 != substr(code, 13, 1)) continue
      weight = sprintf("%06d", 100 + (k % 1900))
      if (n % 4 == 0) print "]e0010" code "11260101240ART-" k gs "3103" weight
      else if (n % 4 == 1) print "]C1010" code "70032612311200" gs "3103" weight
      else if (n % 4 == 2) print "]d2010" code "10L" k gs "90LOTE-A" gs "400PED-" n gs "3103" weight
      else print "https://id.gs1.org/01/0" code "/10/L" k "?7003=2612311200&3103=" weight
      n++
    }
  }' >"$1"
}

# In $work: the demo store grown to 100 000 items, a Conf.ini with the terminals' port $1, the
# store's mix of codes in plain.txt, and in labels.txt the same with LABELS labels (1 000, half
# the mix, unless set) shuffled in.
store_with_labels() { # PORT
  "$bin/lumbrio-db" demo "$work/Srv_Drel.db" --items 100000 >/dev/null
  printf '[TCP]\nPUERTO=%s\nMAX_POR_DIRECCION=1024\n' "$1" >"$work/Conf.ini"
  write_codes "$work/plain.txt"
  write_labels "$work/labels-only.txt" "${LABELS:-1000}"
  cat "$work/plain.txt" "$work/labels-only.txt" | shuf --random-source=<(yes) >"$work/labels.txt"
}

# The instructions (user space) callgrind counts in a server on $work/Conf.ini, whose terminals'
# port is PORT, while the load command that follows runs; its start and stop count too.
callgrind_count() { # SERVER PORT LOAD_COMMAND...
  local server=$1 port=$2
  shift 2
  LUMBRIO_HEADLESS=1 LUMBRIO_CONF="$work/Conf.ini" valgrind --tool=callgrind \
    --callgrind-out-file="$work/cg.%p" "$server" 2>/dev/null &
  local pid=$!
  for _ in $(seq 100); do
    "$bin/lumbrio-check" --port "$port" --timeout 2000 750 >/dev/null 2>&1 && break
    sleep 0.5
  done
  "$@" >/dev/null
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  grep -h "^summary:" "$work"/cg.* | awk '{ print $2 }'
  rm -f "$work"/cg.*
}

# Waits until the server on port $1 answers a price check (10 s at most).
wait_for_server() {
  for _ in $(seq 50); do
    if "$bin/lumbrio-check" --port "$1" --timeout 500 750 >/dev/null 2>&1; then return 0; fi
    sleep 0.2
  done
  echo "no server answers on port $1" >&2
  return 1
}

# The metric's lines from the status port, which these scripts put at the terminal port + 1000.
metric() { # PORT NAME
  curl -s "http://127.0.0.1:$(($1 + 1000))/metrics" | grep "^$2" || true
}

# A clock read from outside the server: now, and the seconds since a reading of it.
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }

# In $work: the demo store grown to 100 000 items with a content (100 to 999 g) for every item,
# imported as a store would; a Conf.ini with the terminals' port $1 and the web port $2 on
# loopback; the store's mix of codes in codes.txt.
store_with_contents() { # PORT WEB_PORT
  "$bin/lumbrio-db" demo "$work/Srv_Drel.db" --items 100000 >/dev/null
  {
    echo 'Codigo,Cantidad,Unidad'
    for i in $(seq 0 99999); do echo "$((3000000000000 + i)),$((100 + i % 900)),g"; done
  } >"$work/contenidos.csv"
  echo 'Codigo,Descrip,Precio' >"$work/none.csv"
  "$bin/lumbrio-db" import "$work/Srv_Drel.db" "$work/none.csv" --update \
    --contents "$work/contenidos.csv" >/dev/null
  printf '[TCP]\nPUERTO=%s\nMAX_POR_DIRECCION=1024\n[WEB]\nPUERTO=%s\nDIRECCION=127.0.0.1\n' \
    "$1" "$2" >"$work/Conf.ini"
  write_codes "$work/codes.txt"
}
