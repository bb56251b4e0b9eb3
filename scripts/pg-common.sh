# Shared by the pg-*.sh scripts: where PostgreSQL's programs are, and how to run them as a
# user other than root (the server refuses to run as root).
pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
if [ -z "$pg_bin" ]; then
  echo "PostgreSQL server programs not found; run scripts/install-deps.sh" >&2
  exit 1
fi
if [ "$(id -u)" -eq 0 ]; then
  as_pg=(runuser -u postgres --)
else
  as_pg=()
fi

# Starts the server of data folder $1 (log $2, socket folder $3, further server options $4) on
# a free port of 127.0.0.1: a few tried at random, a port in use makes the start fail at once.
# Sets port; shows the log and fails when no start succeeded.
start_on_free_port() {
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    port=$((20000 + RANDOM % 40000))
    if "${as_pg[@]}" "$pg_bin/pg_ctl" -D "$1" -l "$2" -w -t 60 \
         -o "-c listen_addresses=127.0.0.1 -p $port -k $3 -c fsync=off $4" start >/dev/null; then
      return 0
    fi
  done
  echo "PostgreSQL ($1) did not start; its log:" >&2
  cat "$2" >&2
  return 1
}
