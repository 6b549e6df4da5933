"""Benchmarks: korvane against what a user would otherwise write with
NumPy, SciPy or h5py, on the same data in one run.

    .venv/bin/python bench/run.py [--repeat N] [-k substring]

Each case prints the median time of both implementations and the ratio
reference / korvane (above 1: korvane is faster).
"""

from __future__ import annotations

import argparse
import statistics
import time
from dataclasses import dataclass
from typing import Callable

import _korvane as k

CASES: list["Case"] = []


@dataclass
class Case:
    name: str
    setup: Callable[[], object]
    korvane: Callable[[object], object]
    reference: Callable[[object], object]
    reference_name: str


def case(name: str, reference_name: str):
    """Register a case: the decorated function returns (setup, korvane, reference)."""
    def register(build):
        setup, ours, theirs = build()
        CASES.append(Case(name, setup, ours, theirs, reference_name))
        return build
    return register


def median_time(fn, data, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn(data)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


# ----------------------------------------------------------------- cases

def _python_header_hash(h):
    mask = (1 << 64) - 1

    def fnv(b):
        v = 0xCBF29CE484222325
        for byte in b:
            v = ((v ^ byte) * 0x100000001B3) & mask
        return v

    def combine(seed, x):
        return seed ^ ((x + 0x9E3779B9 + (seed << 6) + (seed >> 2)) & mask)

    import struct
    seed = 0
    for v in (h.scanspline, h.nlines, h.scanlen):
        seed = combine(seed, fnv(struct.pack("<q", v)))
    seed = combine(seed, fnv(struct.pack("<d", h.samplerate)))
    seed = combine(seed, fnv(struct.pack("<q", h.tzero)))
    seed = combine(seed, fnv(struct.pack("<d", h.resolution)))
    seed = combine(seed, fnv(bytes([h.interpolated])))
    seed = combine(seed, fnv(bytes([h.quality])))
    for s in (h.mode, h.transducer_in, h.transducer_through, h.cellid):
        seed = combine(seed, fnv(s.encode()))
    return combine(seed, fnv(struct.pack("<q", h.downsample_factor)))


@case("header hash x2000", "pure Python FNV-1a")
def _header_hash():
    def setup():
        return [k.SAMHeader(64, 64, 1024, 250.0, i, 25.0, mode="echo", cellid=f"cell-{i}") for i in range(2000)]
    return setup, lambda hs: [h.__hash__() for h in hs], lambda hs: [_python_header_hash(h) for h in hs]


# ----------------------------------------------------------------- driver

def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("-k", dest="filter", default="")
    args = parser.parse_args()
    print(f"{'case':<40} {'korvane':>12} {'reference':>12} {'ratio':>8}  reference")
    for c in CASES:
        if args.filter not in c.name:
            continue
        data = c.setup()
        ours = median_time(c.korvane, data, args.repeat)
        theirs = median_time(c.reference, data, args.repeat)
        print(f"{c.name:<40} {ours * 1e3:>10.2f}ms {theirs * 1e3:>10.2f}ms {theirs / ours:>8.1f}  {c.reference_name}")


if __name__ == "__main__":
    main()
