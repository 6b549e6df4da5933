"""Case registry and timing for the benchmark driver (bench/run.py)."""

from __future__ import annotations

import statistics
import time
from dataclasses import dataclass
from typing import Callable

CASES: list["Case"] = []


@dataclass
class Case:
    name: str
    setup: Callable[[], object]
    korvane: Callable[[object], object]
    reference: Callable[[object], object]
    reference_name: str


def case(name: str, reference_name: str):
    """Register a case: the decorated function returns (setup, korvane, reference).

    setup() builds the shared input once; korvane(data) and reference(data)
    compute the same result on it.
    """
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
