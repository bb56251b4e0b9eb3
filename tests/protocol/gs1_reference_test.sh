#!/usr/bin/env bash
# The server's reading of GS1 element strings and Digital Links against two maintained GS1
# parsers from npm (pinned in gs1_reference/package.json, installed into WORK_DIR on the first
# run), run under Debian's node: gs1_reference/compare.cjs.
#   gs1_reference_test.sh GS1_READ WORK_DIR
set -euo pipefail
reader=$1 work=$2
here=$(cd "$(dirname "$0")" && pwd)/gs1_reference

command -v node >/dev/null || { echo "node is missing (scripts/install-deps.sh)"; exit 1; }
command -v npm >/dev/null || { echo "npm is missing (scripts/install-deps.sh)"; exit 1; }

mkdir -p "$work"
if ! cmp -s "$here/package.json" "$work/package.json" ||
   [ ! -d "$work/node_modules/digital-link.js" ] ||
   [ ! -d "$work/node_modules/gs1-barcode-parser-mod" ]; then
  cp "$here/package.json" "$work/package.json"
  (cd "$work" && npm install --no-audit --no-fund --loglevel=error)
fi

NODE_PATH="$work/node_modules" node "$here/compare.cjs" "$reader" "$here/cases.json"
