#!/usr/bin/env bash
# The package as a user gets it: build the wheel (incrementally, through
# ccache), install it with its plot and progress extras into a fresh
# virtualenv, then import it, run the korvane command on real files and
# type-check a small user script against the installed stubs.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
work=build/wheel-check
rm -rf "$work/dist" "$work/venv" "$work/run"
mkdir -p "$work/dist" "$work/run"

echo "== wheel"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CMAKE_CXX_COMPILER_LAUNCHER=ccache
.venv/bin/python -m pip wheel -q --no-build-isolation --no-deps --disable-pip-version-check -w "$work/dist" .
wheel=$(ls "$work"/dist/korvane-*.whl)
echo "built $(basename "$wheel")"

# The same versions as the development set-up (pip may take them from its cache).
sed -E 's/\[[^]]*\]//' requirements-dev.txt > "$work/constraints.txt"
.venv/bin/python -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q --disable-pip-version-check -c "$work/constraints.txt" \
  "$wheel[plot,progress]"

cd "$work/run"  # away from the source tree: everything comes from the virtualenv
venv=../venv/bin
"$venv/python" - <<'PY'
import numpy as np
import korvane as kv

assert kv.__file__.find("/venv/") > 0, kv.__file__
t = np.arange(300)
echo = (90 * np.exp(-((t - 80) / 5.0) ** 2) * np.cos(t / 1.5)).astype(np.int8)
for index in range(2):
    header = kv.SAMHeader(scanspline=8, nlines=6, scanlen=300, samplerate=200.0, tzero=0, resolution=50.0)
    labels = kv.SAMLabels(np.arange(48) % 2, ["healthy", "crack"])
    kv.SAMScan.from_data(np.tile(echo, (48, 1)), header, samlabels=labels).to_h5sam(f"scan{index}.h5sam")
print("korvane", kv.__version__, "imports from the virtualenv")
PY
"$venv/korvane" --help >/dev/null
"$venv/korvane" info scan0.h5sam
"$venv/korvane" convert scan0.h5sam scan1.h5sam -o pool.h5samd --progress
"$venv/korvane" check scan0.h5sam pool.h5samd
"$venv/korvane" cscan scan0.h5sam -o scan0.png
test "$(head -c 4 scan0.png | tail -c 3)" = "PNG"

cat > user.py <<'PY'
import pathlib

import numpy as np
import korvane as kv

scan: kv.SAMScan = kv.SAMScan.from_file(pathlib.Path("scan0.h5sam"), mmap=True)
gated = scan.zgate(0.3, 128)
print(gated.scanlen + 1)
assert scan.rotate(90, inplace=True) is None
freqs, psd = kv.welch(gated.data.astype(np.float32), fs=gated.samplerate * 1e6, nperseg=64)
dataset = kv.SAMDataset.convert_from_paths([pathlib.Path("scan0.h5sam")], "again.h5samd")
dataset.preprocess("bp", cutoff_low=5e6, cutoff_high=40e6, fs=200e6)
version: str = kv.__version__
PY
"$venv/python" user.py >/dev/null
"$root/.venv/bin/python" -m mypy --python-executable "$venv/python" --no-incremental --strict user.py
echo "== wheel check passed"
