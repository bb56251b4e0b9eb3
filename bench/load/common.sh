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
