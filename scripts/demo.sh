#!/usr/bin/env bash
# Sets everything up (idempotently) and runs the demo pipeline.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
scripts/setup.sh
PYTHONPATH="$root/build/release:$root/python" exec .venv/bin/python examples/demo.py "$@"
