#!/usr/bin/env bash
# Runs an installed korvane where nothing else is: called by wheels.sh with
# the folder of one Python (virtualenv in venv/, files in run/), that
# Python's version (3.12), the build the module must report ("abi3" or the
# interpreter's own, "cpython-310-x86_64-linux-gnu") and the folders that must
# not be reached (the HDF5 build, the checkout).
set -euo pipefail
work=$1 python_version=$2 module_abi=$3; shift 3
hidden=("$@")
cd "$work/run"
venv=$work/venv/bin

module=$("$venv/python" -c "import _korvane; print(_korvane.__file__)")
echo "module: $module"
ldd "$module" | tee ldd.txt
if grep -q "not found" ldd.txt; then echo "wheel_smoke: a library is missing" >&2; exit 1; fi
for folder in "${hidden[@]}"; do
  if grep -qF "$folder" ldd.txt; then echo "wheel_smoke: the module loads from $folder" >&2; exit 1; fi
done

"$venv/python" - "$python_version" "$module_abi" "${hidden[@]}" <<'PY'
import io
import sys
import threading

import numpy as np
import korvane as kv

assert "/venv/" in kv.__file__, kv.__file__
config = kv._config.config()
python_version, module_abi = sys.argv[1:3]
assert config["python"].startswith(f"CPython {python_version}."), config
assert config["module"]["abi"] == module_abi and "/venv/" in config["module"]["file"], config
assert config["hdf5"]["threadsafe"], config
for name in ("hdf5", "libdeflate"):
    assert "korvane.libs" in config[name]["library"], config[name]
for folder in sys.argv[3:]:
    for name in ("hdf5", "libdeflate"):
        assert folder not in config[name]["library"], (folder, config)
shown = io.StringIO()
kv.show_config(shown)
print(shown.getvalue(), end="")
assert f"  executable: {sys.executable}" in shown.getvalue().splitlines()

t = np.arange(300)
echo = (90 * np.exp(-((t - 80) / 5.0) ** 2) * np.cos(t / 1.5)).astype(np.int8)
for index in range(2):
    header = kv.SAMHeader(scanspline=8, nlines=6, scanlen=300, samplerate=200.0, tzero=0, resolution=50.0)
    labels = kv.SAMLabels(np.arange(48) % 2, ["healthy", "crack"])
    kv.SAMScan.from_data(np.tile(echo, (48, 1)), header, samlabels=labels).to_h5sam(f"scan{index}.h5sam")
back = kv.SAMScan.from_file("scan1.h5sam")
assert np.array_equal(back.data, np.tile(echo, (48, 1))) and back.samlabels.label_names == ["healthy", "crack"]

# Files read from several threads at once, through the bundled thread-safe HDF5.
results = []
def read(path):
    results.append(kv.SAMScan.from_file(path).cscan("absmax"))
threads = [threading.Thread(target=read, args=(f"scan{i % 2}.h5sam",)) for i in range(6)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
assert len(results) == 6 and all(np.array_equal(r, results[0]) for r in results)
print("korvane", kv.__version__, "runs from the virtualenv with its own libraries")
PY
"$venv/korvane" --version
"$venv/korvane" --help >/dev/null
"$venv/korvane" info scan0.h5sam
"$venv/korvane" convert scan0.h5sam scan1.h5sam -o pool.h5samd --progress
"$venv/korvane" check scan0.h5sam pool.h5samd
"$venv/korvane" cscan scan0.h5sam -o scan0.png
test "$(head -c 4 scan0.png | tail -c 3)" = "PNG"
# The xarray extra's backend, found by xarray through the installed entry point.
"$venv/python" -c 'import xarray as xr; assert xr.open_dataset("scan0.h5sam", engine="korvane").signals.shape == (6, 8, 300)'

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
echo "== the installed wheel runs with its own libraries"
