#!/usr/bin/env bash
# Turns TLS on for the throw-away PostgreSQL server of DIR (started by pg-start.sh): a CA and a
# server certificate for the name "localhost" only, both made now with openssl in DIR/tls (no
# key leaves DIR, nothing secret is kept anywhere else), then a reload. Sessions may still come
# without TLS. Prints the export line that names the CA certificate for the tests.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/pg-common.sh"
dir=${1:?usage: pg-tls.sh DIR}
port=$(cat "$dir/port")
tls=$dir/tls
mkdir -p "$tls"
{
  openssl req -x509 -new -nodes -newkey rsa:2048 -days 2 -subj "/CN=Lumbrio test CA" \
    -keyout "$tls/ca.key" -out "$tls/ca.crt"
  openssl req -new -nodes -newkey rsa:2048 -subj "/CN=localhost" \
    -keyout "$tls/server.key" -out "$tls/server.csr"
  printf 'subjectAltName=DNS:localhost\n' >"$tls/server.ext"
  openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" \
    -CAcreateserial -days 2 -extfile "$tls/server.ext" -out "$tls/server.crt"
} >"$tls/openssl.log" 2>&1 || { cat "$tls/openssl.log" >&2; exit 1; }
cp "$tls/server.crt" "$tls/server.key" "$dir/data/"
chmod 0600 "$dir/data/server.key"
[ ${#as_pg[@]} -eq 0 ] || chown postgres: "$dir/data/server.crt" "$dir/data/server.key"
chmod 0644 "$tls/ca.crt"

"${as_pg[@]}" psql -q -h "$dir" -p "$port" -U postgres -d postgres -v ON_ERROR_STOP=1 \
  -c "ALTER SYSTEM SET ssl = on" -c "ALTER SYSTEM SET ssl_cert_file = 'server.crt'" \
  -c "ALTER SYSTEM SET ssl_key_file = 'server.key'" -c "SELECT pg_reload_conf()" >/dev/null

echo "export LUMBRIO_PG_CA=$tls/ca.crt"
