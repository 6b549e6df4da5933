"""Peak resident memory of the streaming .h5sam -> .h5samd conversion.

    PYTHONPATH=build/release .venv/bin/python bench/conversion_memory.py

Converts 1, 2, 4 and 8 inputs of 200 x 200 x 1000 (40 MB of int8 each, the
data of bench/cases_dataset.py) in fresh interpreters under /usr/bin/time -v
and prints each run's peak resident set. The conversion holds one input and
its converted rows at a time, so the peak should not grow with the number of
inputs. The interpreter with korvane imported, and the h5py + NumPy script
of the benchmark, are measured for comparison.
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


def main():
    folder = tempfile.mkdtemp()
    inputs = write_scan_files(folder)
    out = os.path.join(folder, "out.h5samd")
    print(f"{'run':<44} {'peak RSS':>10}")
    print(f"{'interpreter with _korvane imported':<44} {peak_rss_mb('import _korvane'):>8.0f}MB")
    for count in (1, 2, 4, 8):
        code = f"import _korvane as k; k.io.convert_h5sam_to_h5samd({inputs[:count]!r}, {out!r})"
        print(f"{f'korvane conversion of {count} input(s)':<44} {peak_rss_mb(code):>8.0f}MB", flush=True)
    code = f"from cases_dataset import h5py_convert; h5py_convert({inputs!r}, {out!r})"
    print(f"{'h5py+NumPy script, 8 inputs':<44} {peak_rss_mb(code):>8.0f}MB")


if __name__ == "__main__":
    main()
