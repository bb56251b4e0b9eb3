#!/bin/sh
# Runs a Python program of this folder with the system's python3, which scripts/install-deps.sh
# installs; -B: no bytecode files written into the source tree.
command -v python3 >/dev/null || { echo "python3 is missing (scripts/install-deps.sh)"; exit 1; }
exec python3 -B "$@"
