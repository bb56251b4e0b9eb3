#!/usr/bin/env bash
# Builds one libFuzzer target with clang (address and undefined-behaviour sanitizers on) from
# the plain-C++ sources it covers. Usage: fuzz-build.sh TARGET OUT_DIR; the program is
# OUT_DIR/TARGET_fuzz. Targets: request (terminal bytes), csv (catalogue files and their field
# rules), ini (Conf.ini), http (request heads and queries on the web and status ports), labels
# (scanned codes under the store's label layouts and the GS1 forms).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
target=${1:?target: request, csv, ini, http or labels}
out=${2:?output directory}
libraries=()
case $target in
  request) sources=(protocol/framing.cpp protocol/protocol.cpp protocol/textforms.cpp protocol/regional.cpp
                   protocol/plaintext.cpp protocol/scannedcode.cpp protocol/labels.cpp) ;;
  csv) sources=(catalogue/csv.cpp catalogue/fields.cpp protocol/csvfield.cpp protocol/plaintext.cpp) ;;
  ini) sources=(app/inifile.cpp protocol/plaintext.cpp) ;;
  # The head parser's library is the system's, outside the instrumented code.
  http) sources=(net/httphead.cpp protocol/plaintext.cpp); libraries=(-lhttp_parser) ;;
  labels) sources=(protocol/scannedcode.cpp protocol/labels.cpp protocol/protocol.cpp
                  protocol/textforms.cpp protocol/regional.cpp protocol/plaintext.cpp) ;;
  *) echo "fuzz-build.sh: unknown target '$target'" >&2; exit 2 ;;
esac
mkdir -p "$out"
# The standard library's functions and the targets' own files get no coverage counters
# (tests/fuzz/coverage-ignore.txt).
clang++ -std=c++20 -O1 -g -ffp-contract=off -fsanitize=fuzzer,address,undefined \
  -fsanitize-coverage-ignorelist="$src/tests/fuzz/coverage-ignore.txt" \
  -fno-sanitize-recover=undefined -I"$src" "$src/tests/fuzz/${target}_fuzz.cpp" \
  "$src/tests/fuzz/sanitizer_options.cpp" \
  "${sources[@]/#/$src/}" "${libraries[@]}" -o "$out/${target}_fuzz"
