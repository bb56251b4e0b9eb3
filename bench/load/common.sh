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
