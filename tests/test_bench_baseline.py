"""The benchmark's baseline check: which cases count as having lost speed, and how a run is recorded.
Only the comparison logic; no timing runs here."""

import importlib.util
import pathlib
import sys

import pytest

_spec = importlib.util.spec_from_file_location(
    "bench_baseline", pathlib.Path(__file__).resolve().parent.parent / "bench" / "baseline.py")
baseline = importlib.util.module_from_spec(_spec)
sys.modules[_spec.name] = baseline  # its dataclass looks its module up there
_spec.loader.exec_module(baseline)

RECORDED = {"fast": {"vs_best": 4.0, "korvane": 0.01}, "slow": {"vs_best": 1.2, "korvane": 0.5}}


@pytest.mark.parametrize("current, lost", [
    ({"fast": {"vs_best": 4.0}}, []),
    ({"fast": {"vs_best": 9.0}}, []),                      # faster is never a loss
    ({"fast": {"vs_best": 3.1}}, []),                      # 22.5 % slower: within the tolerance
    ({"fast": {"vs_best": 3.0}}, []),                      # exactly 25 %: not more than it
    ({"fast": {"vs_best": 2.9}}, [("fast", 4.0, 2.9)]),    # 27.5 % slower
    ({"fast": {"vs_best": 2.0}, "slow": {"vs_best": 1.19}}, [("fast", 4.0, 2.0)]),
    ({"slow": {"disagrees": True}}, [("slow", 1.2, None)]),  # not timed: counts as lost
    ({"new case": {"vs_best": 0.1}}, []),                  # no record yet: not judged
    ({}, []),
])
def test_losses_against_the_recorded_ratios(current, lost):
    found = baseline.losses(RECORDED, current)
    assert [(x.name, x.recorded, x.now) for x in found] == lost


def test_a_stricter_tolerance_finds_smaller_losses():
    assert baseline.losses(RECORDED, {"fast": {"vs_best": 3.5}}, tolerance=0.1)[0].fraction == pytest.approx(0.125)
    assert baseline.losses(RECORDED, {"fast": {"vs_best": 3.5}}, tolerance=0.2) == []


def test_a_run_updates_its_own_cases_and_keeps_the_rest(tmp_path):
    path = tmp_path / "baselines" / "m.json"
    assert baseline.load(path) == {}
    first = baseline.updated({}, 2, [{"name": "a", "vs_best": 2.0, "korvane": 0.1},
                                     {"name": "b", "vs_best": 3.0, "korvane": 0.2}], model="cpu x")
    first = baseline.updated(first, 1, [{"name": "a", "vs_best": 1.5, "korvane": 0.2}], model="cpu x")
    baseline.save(path, first)
    second = baseline.updated(baseline.load(path), 2, [{"name": "a", "vs_best": 2.5, "korvane": 0.08},
                                                       {"name": "c", "disagrees": True}], model="cpu x")
    assert baseline.recorded_for(second, 2) == {"a": {"vs_best": 2.5, "korvane": 0.08},
                                                "b": {"vs_best": 3.0, "korvane": 0.2}}
    assert baseline.recorded_for(second, 1) == {"a": {"vs_best": 1.5, "korvane": 0.2}}
    assert baseline.recorded_for(second, 4) == {}
    assert second["cpu"] == "cpu x"


@pytest.mark.parametrize("model, cores", [("AMD EPYC", 2), ("Intel(R) Xeon(R) CPU @ 2.20GHz", 64), ("", 1),
                                          ("ÄÖ/..\\ model", 8)])
def test_machine_ids_are_file_names_that_tell_machines_apart(model, cores):
    name = baseline.machine_id(model, cores)
    assert name == baseline.machine_id(model, cores)
    assert pathlib.Path(name).name == name and name.isascii() and " " not in name and ".." not in name
    assert name != baseline.machine_id(model, cores + 1)
    assert name != baseline.machine_id(model + " v2", cores)
