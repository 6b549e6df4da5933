"""Benchmarks: korvane against what a user would otherwise write with
NumPy, SciPy or h5py, on the same data in one run.

    .venv/bin/python bench/run.py [--repeat N] [-k substring]

Cases live in bench/cases_*.py, one module per subsystem; each registers its
cases with the `case` decorator of bench/harness.py. Every case prints the
median time of both implementations and the ratio reference / korvane
(above 1: korvane is faster).
"""

from __future__ import annotations

import argparse
import importlib
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from harness import CASES, median_time  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("-k", dest="filter", default="")
    args = parser.parse_args()
    for module in sorted(HERE.glob("cases_*.py")):
        importlib.import_module(module.stem)
    print(f"{'case':<44} {'korvane':>12} {'reference':>12} {'ratio':>8}  reference")
    for c in CASES:
        if args.filter not in c.name:
            continue
        data = c.setup()
        ours = median_time(c.korvane, data, args.repeat)
        theirs = median_time(c.reference, data, args.repeat)
        print(f"{c.name:<44} {ours * 1e3:>10.2f}ms {theirs * 1e3:>10.2f}ms {theirs / ours:>8.1f}  {c.reference_name}",
              flush=True)


if __name__ == "__main__":
    main()
