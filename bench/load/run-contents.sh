#!/usr/bin/env bash
# What the items' contents cost the price API: 16 keep-alive HTTP clients of /api/precio in a
# closed loop on the 100 000-item store with a content for every item, against the build before
# the contents were read (which finds the table and leaves it alone), one server of each started
# in turn on the same store file, in alternating rounds. Each round gives both rates, the server's
# CPU time per reply (user and system, which the machine's other load disturbs less than the
# rate) and their ratios. Usage: bench/load/run-contents.sh BUILD_DIR OLD_BIN_DIR [SECONDS] [ROUNDS]
set -euo pipefail
. "$(dirname "$0")/common.sh"
old_bin=$(cd "$2" && pwd)
seconds=${3:-5}
rounds=${4:-5}

port=6961
web_port=6963
store_with_contents "$port" "$web_port"

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# Prints the rate and the server's CPU microseconds a reply.
rate() { # SERVER_BIN_DIR
  LUMBRIO_HEADLESS=1 LUMBRIO_CONF="$work/Conf.ini" "$1/srv_lumbrio_svc" 2>>"$work/server.log" &
  local server=$!
  pids+=($server)
  wait_for_server "$port"
  local before
  before=$(cpu_ticks "$server")
  "$bin/lumbrio-httpload" --connections 16 --duration "$seconds" --port "$web_port" \
    --codes-file "$work/codes.txt" >"$work/http.txt"
  awk -v ticks=$(($(cpu_ticks "$server") - before)) -v hz="$(getconf CLK_TCK)" '
    /^replies: / { replies = $2 } /^replies\/s/ { rate = $2 }
    END { printf "%s %.2f\n", rate, ticks / hz * 1e6 / replies }' "$work/http.txt"
  kill "$server"
  wait "$server" 2>/dev/null || true
}

for round in $(seq "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then
    read -r new new_cpu < <(rate "$bin")
    read -r old old_cpu < <(rate "$old_bin")
  else
    read -r old old_cpu < <(rate "$old_bin")
    read -r new new_cpu < <(rate "$bin")
  fi
  echo "round $round: with contents $new replies/s, $new_cpu us CPU a reply;" \
    "before $old replies/s, $old_cpu us; rate ratio $(echo "scale=3; $new / $old" | bc)," \
    "CPU ratio $(echo "scale=3; $new_cpu / $old_cpu" | bc)"
done
