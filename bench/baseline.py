"""The last recorded run of this machine, and the check that no case lost speed against it.

A baseline holds, per machine and per thread count of the main run, each case's ratio to its fastest
reference (`vs_best`: reference time / korvane time, measured interleaved in one run) and korvane's own
time for information. The check compares ratios, not times: a busy host slows korvane and the reference
alike, while a change that makes korvane slower lowers its ratio. A case loses when its ratio falls below
(1 - tolerance) times the recorded one.

    python bench/run.py --update-baseline     record this run (only the cases it ran)
    python bench/run.py --check-baseline      exit 1 when a case lost more than 25 %

Pure Python without the module, so that its comparison is unit-tested.
"""

from __future__ import annotations

import hashlib
import json
import os
import pathlib
import platform
import re
from dataclasses import dataclass

FOLDER = pathlib.Path(__file__).resolve().parent / "baselines"
TOLERANCE = 0.25


def cpu_model() -> str:
    """The processor's model name (Linux's /proc/cpuinfo, else what the platform module says)."""
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.lower().startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine() or "unknown"


def machine_id(model: str | None = None, cores: int | None = None) -> str:
    """A file name for this kind of machine: its processor model and core count, readable and hashed
    (two models that read alike after simplification still get different names)."""
    model = cpu_model() if model is None else model
    cores = (os.cpu_count() or 1) if cores is None else cores
    slug = re.sub(r"[^a-z0-9]+", "-", model.lower()).strip("-")[:40] or "cpu"
    digest = hashlib.sha256(f"{model}|{cores}".encode()).hexdigest()[:8]
    return f"{slug}-{cores}c-{digest}"


def path_for(machine: str, folder: pathlib.Path = FOLDER) -> pathlib.Path:
    return folder / f"{machine}.json"


def load(path: pathlib.Path) -> dict:
    """The stored baseline ({} when there is none yet)."""
    try:
        return json.loads(path.read_text())
    except FileNotFoundError:
        return {}


def entries(rows) -> dict:
    """The part of a run's rows that a baseline keeps: {case: {"vs_best": ratio, "korvane": seconds}}."""
    return {r["name"]: {"vs_best": r["vs_best"], "korvane": r["korvane"]}
            for r in rows if not r.get("disagrees")}


def updated(stored: dict, threads: int, rows, model: str | None = None) -> dict:
    """`stored` with the cases of this run replaced (the other cases and thread counts kept)."""
    result = dict(stored)
    result["cpu"] = cpu_model() if model is None else model
    by_threads = dict(result.get("threads", {}))
    cases = dict(by_threads.get(str(threads), {}))
    cases.update(entries(rows))
    by_threads[str(threads)] = dict(sorted(cases.items()))
    result["threads"] = by_threads
    return result


def save(path: pathlib.Path, baseline: dict) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    temporary = path.with_suffix(".json.tmp")
    temporary.write_text(json.dumps(baseline, indent=1, sort_keys=True) + "\n")
    temporary.replace(path)


@dataclass(frozen=True)
class Loss:
    name: str
    recorded: float
    now: float | None  # None: the results disagreed, so the case was not timed

    @property
    def fraction(self) -> float:
        return 1.0 if self.now is None else 1.0 - self.now / self.recorded

    def __str__(self) -> str:
        if self.now is None:
            return f"{self.name}: results disagree (recorded {self.recorded:.2f}x)"
        return f"{self.name}: {self.now:.2f}x against {self.recorded:.2f}x recorded ({self.fraction:.0%} lost)"


def losses(recorded: dict, current: dict, tolerance: float = TOLERANCE) -> list[Loss]:
    """The cases of `current` ({case: {"vs_best": ratio} or {"disagrees": True}}) whose ratio fell below
    (1 - tolerance) times the one `recorded` for them; cases without a record are not judged."""
    found = []
    for name, now in current.items():
        before = recorded.get(name)
        if before is None:
            continue
        if now.get("disagrees"):
            found.append(Loss(name, before["vs_best"], None))
        elif now["vs_best"] < (1.0 - tolerance) * before["vs_best"]:
            found.append(Loss(name, before["vs_best"], now["vs_best"]))
    return found


def recorded_for(baseline: dict, threads: int) -> dict:
    return baseline.get("threads", {}).get(str(threads), {})
