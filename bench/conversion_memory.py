"""Peak resident memory of the streaming .h5sam -> .h5samd conversion, and
of reading a file stored in a million tiny chunks.

    PYTHONPATH=build/release:python .venv/bin/python bench/conversion_memory.py [--odd-chunks-only]

Converts 1, 2, 4 and 8 inputs of 200 x 200 x 1000 (40 MB of int8 each, the
data of bench/cases_dataset.py) in fresh interpreters under /usr/bin/time -v
and prints each run's peak resident set. The conversion holds one input and
its converted rows at a time, so the peak should not grow with the number of
inputs. The interpreter with korvane imported, and the h5py + NumPy script
of the benchmark, are measured for comparison.

Then a valid .h5sam of 125,000 x 8 samples that h5py stored in 1,000,000
one-byte chunks is loaded, checked and converted: the peak should follow
its 1 MB of samples, as h5py's own read of 1,000 rows at a time does, not
the number of chunks (one read selecting them all costs the library
kilobytes of bookkeeping per chunk).
"""

import os
import pathlib
import re
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from cases_dataset import write_scan_files  # noqa: E402


def peak_rss_mb(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE)] + sys.path))
    result = subprocess.run(["/usr/bin/time", "-v", sys.executable, "-c", code], capture_output=True, text=True,
                            env=env, check=True)
    kbytes = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", result.stderr).group(1))
    return kbytes / 1024


def write_tiny_chunks(path, rows=125_000, scanlen=8):
    import h5py
    import numpy as np
    header = {"scanspline": rows, "nlines": 1, "scanlen": scanlen, "tzero": 0, "downsample_factor": 1,
              "samplerate": 100.0, "resolution": 10.0, "interpolated": 0, "quality": 1, "mode": "echo"}
    with h5py.File(path, "w") as f:
        group = f.create_group("header")
        for name, value in header.items():
            group.attrs[name] = value
        data = np.random.default_rng(0).integers(-128, 128, size=(rows, scanlen), dtype=np.int8)
        f.create_dataset("data", data=data, chunks=(1, 1))


def odd_chunks(folder):
    path = os.path.join(folder, "tiny-chunks.h5sam")
    write_tiny_chunks(path)
    out = os.path.join(folder, "tiny-chunks.h5samd")
    print(f"\n{'125,000 x 8 in 1,000,000 one-byte chunks':<44} {'peak RSS':>10}")
    runs = [("SAMScan.from_file", f"import _korvane as k; k.SAMScan.from_file({path!r})"),
            ("korvane check", f"from korvane.cli import main; main(['check', {path!r}])"),
            ("convert", f"import _korvane as k; k.io.convert_h5sam_to_h5samd([{path!r}], {out!r})"),
            ("h5py, 1,000 rows at a time",
             f"import h5py, numpy as np\nd = h5py.File({path!r})['data']; out = np.empty(d.shape, d.dtype)\n"
             f"for i in range(0, len(d), 1000): out[i:i + 1000] = d[i:i + 1000]")]
    for name, code in runs:
        print(f"{name:<44} {peak_rss_mb(code):>8.0f}MB", flush=True)


def main():
    folder = tempfile.mkdtemp()
    if "--odd-chunks-only" in sys.argv:
        odd_chunks(folder)
        return
    inputs = write_scan_files(folder)
    out = os.path.join(folder, "out.h5samd")
    print(f"{'run':<44} {'peak RSS':>10}")
    print(f"{'interpreter with _korvane imported':<44} {peak_rss_mb('import _korvane'):>8.0f}MB")
    for count in (1, 2, 4, 8):
        code = f"import _korvane as k; k.io.convert_h5sam_to_h5samd({inputs[:count]!r}, {out!r})"
        print(f"{f'korvane conversion of {count} input(s)':<44} {peak_rss_mb(code):>8.0f}MB", flush=True)
    code = f"from cases_dataset import h5py_convert; h5py_convert({inputs!r}, {out!r})"
    print(f"{'h5py+NumPy script, 8 inputs':<44} {peak_rss_mb(code):>8.0f}MB")
    odd_chunks(folder)


if __name__ == "__main__":
    main()
