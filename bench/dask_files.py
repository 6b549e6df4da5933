"""Per-file work over many .h5sam files: serial in one process against a local
Dask cluster of two worker processes (one thread each).

    PYTHONPATH=build/release:python .venv/bin/python bench/dask_files.py [--files 16] [--grid 100]

Writes --files scans of grid x grid x 1000 int8 samples (the echoes of
bench/cases_dataset.py; --grid 200 gives 40 MB files) and runs, each in a
fresh interpreter so that peak memory is its own:

- the per-file pipeline (load, gate, decimate by 2, C-scan image): a loop in
  one process, then korvane.dask.map_scans;
- the conversion into one .h5samd: io.convert_h5sam_to_h5samd, then
  korvane.dask.convert (and on a quarter and half of the files, to show that
  memory does not grow with the number of files).

Printed per run: wall time of the work alone (the cluster's start-up is shown
apart), peak resident memory of the driver and of each worker, and the bytes
per file that reach the driver (results, or the int8 matrices the writer
pools). Both conversions are compared dataset by dataset.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent

RUN = r"""
import json, os, resource, sys, time
import numpy as np
import _korvane as k

mode, what, out = sys.argv[1], sys.argv[2], sys.argv[3]
paths = json.loads(sys.argv[4])

def pipeline(scan):
    return scan._zgate_copy(threshold=0.3, length=256)._downsampled(2, "decimate").image("absmax")

def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024

report = {"baseline_mb": peak_mb()}
client = None
if mode == "cluster":
    import distributed
    import korvane.dask as kd
    start = time.perf_counter()
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                       dashboard_address=None)
    client = distributed.Client(cluster)
    report["startup_s"] = time.perf_counter() - start
    report["baseline_mb"] = peak_mb()

start = time.perf_counter()
if what == "map_scans":
    if client is None:
        results = [pipeline(k.SAMScan.from_file(p)) for p in paths]
    else:
        results = kd.map_scans(pipeline, paths, client=client)
    report["to_driver_per_file"] = sum(r.nbytes for r in results) / len(paths)
else:
    if client is None:
        k.io.convert_h5sam_to_h5samd(paths, out)
    else:
        kd.convert(paths, out, client=client)
    outlines = [k.io._read_h5sam_outline(p) for p in paths]
    report["to_driver_per_file"] = sum(o[0] * o[1] for o in outlines) / len(paths)
report["wall_s"] = time.perf_counter() - start
report["driver_mb"] = peak_mb()
if client is not None:
    report["workers_mb"] = sorted(client.run(peak_mb).values())
    client.close()
    cluster.close()
print(json.dumps(report))
"""


def run(mode, what, out, paths):
    env = dict(os.environ, MALLOC_ARENA_MAX="2")
    done = subprocess.run([sys.executable, "-c", RUN, mode, what, out, json.dumps(paths)], capture_output=True,
                          text=True, env=env)
    if done.returncode != 0:
        sys.exit(done.stderr)
    return json.loads(done.stdout.strip().splitlines()[-1])


def same_files(a, b):
    import h5py
    import numpy as np

    with h5py.File(a, "r") as f, h5py.File(b, "r") as g:
        return sorted(f) == sorted(g) and all(np.array_equal(f[n][()], g[n][()]) for n in f)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--files", type=int, default=16)
    parser.add_argument("--grid", type=int, default=100)
    args = parser.parse_args()

    sys.path.insert(0, str(HERE))
    import cases_dataset

    cases_dataset.ROWS = cases_dataset.COLS = args.grid
    folder = tempfile.mkdtemp()
    paths = cases_dataset.write_scan_files(folder, args.files)
    size = sum(os.path.getsize(p) for p in paths) / len(paths)
    print(f"{args.files} files of {args.grid} x {args.grid} x 1000 int8 ({args.grid ** 2 * 1000 / 1e6:.0f} MB of "
          f"samples, {size / 1e6:.1f} MB on disk each); 2 cores; cluster: 2 worker processes x 1 thread")
    print(f"{'run':<34} {'files':>5} {'wall':>8} {'start-up':>9} {'driver peak':>12} {'worker peaks':>16} "
          f"{'to driver/file':>15}")
    outputs = {}
    runs = [("map_scans", "serial", args.files), ("map_scans", "cluster", args.files),
            ("convert", "serial", args.files), ("convert", "cluster", args.files),
            ("convert", "cluster", args.files // 2), ("convert", "cluster", args.files // 4)]
    for what, mode, count in runs:
        out = os.path.join(folder, f"{what}-{mode}-{count}.h5samd")
        r = run(mode, what, out, paths[:count])
        outputs[(what, mode, count)] = out
        workers = " / ".join(f"{mb:.0f}" for mb in r.get("workers_mb", [])) or "-"
        startup = f"{r['startup_s']:.1f}s" if "startup_s" in r else "-"
        print(f"{what + ' ' + mode:<34} {count:>5} {r['wall_s']:>7.1f}s {startup:>9} {r['driver_mb']:>10.0f}MB "
              f"{workers:>14}MB {r['to_driver_per_file'] / 1e6:>13.2f}MB", flush=True)
    equal = same_files(outputs[("convert", "cluster", args.files)], outputs[("convert", "serial", args.files)])
    print("cluster conversion equal to the serial one (every dataset, h5py):", equal)


if __name__ == "__main__":
    main()
