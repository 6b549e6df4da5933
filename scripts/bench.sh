#!/usr/bin/env bash
# Runs the benchmark table (korvane against NumPy/SciPy/h5py) on the release build.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
scripts/setup.sh
PYTHONPATH="$root/build/release:$root/python" exec .venv/bin/python bench/run.py "$@"
