"""Benchmarks: korvane against what a user would otherwise write with
NumPy, SciPy or h5py, on the same data in one run.

    .venv/bin/python bench/run.py [--repeat N] [-k substring] [--threads 2,1] [--no-growth] [--markdown]
                                  [--update-baseline | --check-baseline]

Cases live in bench/cases_*.py, one module per subsystem; each registers its
cases with the `case` decorator of bench/harness.py. Every case first checks
that korvane, the canonical reference and the fastest known reference agree,
then times them in interleaved rounds (korvane, reference, fastest, one after
the other, `--repeat` times, more for calls of a few milliseconds) and reports
medians of the per-round ratios
reference time / korvane time (above 1: korvane is faster):

  vs ref      the canonical NumPy/SciPy/h5py code, all cores
  vs best     the fastest agreeing variant, all cores, and with one thread
              (OMP_NUM_THREADS=1 and one BLAS/FFT worker: the per-core ratio)
  1->2        korvane's speed-up from one thread to all
  x copy      memory-bound cases: korvane's time over a plain copy of the same
              number of bytes (1.0 = copy speed)
  growth      korvane's time per row at 4x and 16x the rows of the smallest
              size, relative to it (1.0 = linear)

Each thread count runs in its own interpreter, since OpenMP and BLAS read the
thread count when they start.

--update-baseline records the main run's ratios (vs best) as this machine's
baseline (bench/baselines/<machine>.json, see bench/baseline.py);
--check-baseline compares the main run with it and exits with 1 when a case's
ratio fell more than 25 % below the recorded one, so that a change that costs
speed shows before it lands. Refresh the baseline on purpose, after a change
that is meant to move the numbers, on a quiet machine.
"""

from __future__ import annotations

import argparse
import importlib
import json
import math
import os
import pathlib
import subprocess
import sys

import baseline

HERE = pathlib.Path(__file__).resolve().parent
THREAD_VARIABLES = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")


def measure(args):
    """Child mode: times every selected case with this interpreter's thread count, one JSON line each."""
    sys.path.insert(0, str(HERE))
    import harness

    for module in sorted(HERE.glob("cases_*.py")):
        importlib.import_module(module.stem)
    for c in harness.CASES:
        if args.filter not in c.name:
            continue
        data = c.make()
        ours = c.korvane(data)
        try:
            harness.check_agreement(c, data, ours, c.reference(data), c.reference_name)
            if c.fastest is not None:
                harness.check_agreement(c, data, ours, c.fastest(data), c.fastest_name)
        except AssertionError as error:
            print(error, file=sys.stderr)
            print(json.dumps({"name": c.name, "disagrees": True}), flush=True)
            continue
        del ours
        fns = [c.korvane, c.reference] + ([c.fastest] if c.fastest is not None else [])
        if c.copy_bytes is not None:
            fns.append(harness.plain_copy(c.copy_bytes(data)))
        times = harness.interleaved(fns, data, args.repeat)
        row = {"name": c.name, "reference": c.reference_name, "best": c.fastest_name or c.reference_name,
               "in_mean": c.in_mean,
               "korvane": min(times[0]), "vs_ref": harness.median_ratio(times[1], times[0])}
        row["vs_best"] = harness.median_ratio(times[2], times[0]) if c.fastest is not None else row["vs_ref"]
        if c.copy_bytes is not None:
            row["x_copy"] = harness.median_ratio(times[0], times[-1])
        del data
        if args.growth and c.scalable:
            small = [harness.median_time(c.korvane, c.make(s), args.repeat) for s in (1 / 16, 1 / 4)]
            row["growth"] = [small[1] / (4 * small[0]), harness.median_time(c.korvane, c.make(), args.repeat) /
                             (16 * small[0])]
        print(json.dumps(row), flush=True)


def run_child(args, threads, growth):
    env = dict(os.environ, **{v: str(threads) for v in THREAD_VARIABLES})
    command = [sys.executable, __file__, "--child", "--repeat", str(args.repeat), "-k", args.filter]
    if not growth:
        command.append("--no-growth")
    with subprocess.Popen(command, env=env, stdout=subprocess.PIPE, text=True) as child:
        for line in child.stdout:
            yield json.loads(line)
    if child.returncode != 0:
        raise SystemExit(f"bench: the run with {threads} thread(s) failed")


def geometric_mean(values):
    values = [v for v in values if v is not None]
    return math.exp(sum(math.log(v) for v in values) / len(values)) if values else float("nan")


def fmt(value, width, digits=2):
    return f"{value:>{width}.{digits}f}" if value is not None else f"{'-':>{width}}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("-k", dest="filter", default="")
    parser.add_argument("--threads", default=f"{os.cpu_count() or 1},1",
                        help="comma-separated thread counts; the first is the main run")
    parser.add_argument("--no-growth", dest="growth", action="store_false")
    parser.add_argument("--markdown", action="store_true", help="print the table as Markdown")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    record = parser.add_mutually_exclusive_group()
    record.add_argument("--update-baseline", action="store_true",
                        help="record this run's ratios as the machine's baseline")
    record.add_argument("--check-baseline", action="store_true",
                        help="exit with 1 when a case lost more than 25%% against the machine's baseline")
    parser.add_argument("--baseline-file", type=pathlib.Path, default=None,
                        help="the baseline to record or check (default: bench/baselines/<machine>.json)")
    args = parser.parse_args()
    if args.child:
        return measure(args)

    counts = [int(t) for t in args.threads.split(",")]
    header = (f"{'case':<46} {'vs ref':>7} {'vs best':>8} {'1 thr':>6} {'1->' + str(counts[0]):>6} {'x copy':>7} "
              f"{'growth 4x/16x':>14}  best reference")
    if not args.markdown:
        print(f"vs best with {counts[0]} threads and with {' and '.join(map(str, counts[1:])) or '-'}")
        print(header)
    # The main run first (printed as it goes), then the other thread counts.
    main_rows = {}
    for row in run_child(args, counts[0], args.growth):
        main_rows[row["name"]] = row
        if not args.markdown:
            print(line_for(row, None), flush=True)
    others = {}
    for threads in counts[1:]:
        if not args.markdown:
            print(f"\nwith {threads} thread(s) as well")
        for row in run_child(args, threads, False):
            others.setdefault(row["name"], row)
            if not args.markdown:
                print(line_for(main_rows[row["name"]], row), flush=True)
    if args.markdown:
        print_markdown(main_rows, others, counts)
    timed = [r for r in main_rows.values() if not r.get("disagrees") and r.get("in_mean", True)]
    best = [r["vs_best"] for r in timed]
    single = [others[r["name"]]["vs_best"] for r in timed if r["name"] in others and not others[r["name"]].get("disagrees")]
    print(f"\ngeometric mean over {len(best)} cases: vs ref {geometric_mean([r['vs_ref'] for r in timed]):.2f}"
          f", vs best {geometric_mean(best):.2f}" + (f", vs best with 1 thread {geometric_mean(single):.2f}"
                                                  if single else ""))
    if args.update_baseline or args.check_baseline:
        return compare_with_baseline(args, counts[0], list(main_rows.values()))
    return 0


def compare_with_baseline(args, threads, rows):
    """Records the run as the baseline, or checks it against the baseline; the exit status."""
    path = args.baseline_file or baseline.path_for(baseline.machine_id())
    stored = baseline.load(path)
    if args.update_baseline:
        baseline.save(path, baseline.updated(stored, threads, rows))
        print(f"baseline: {len(baseline.entries(rows))} cases with {threads} threads recorded in {path}")
        return 0
    recorded = baseline.recorded_for(stored, threads)
    if not recorded:
        print(f"baseline: nothing recorded with {threads} threads in {path}; run with --update-baseline first")
        return 1
    lost = baseline.losses(recorded, {r["name"]: r for r in rows})
    unjudged = [r["name"] for r in rows if r["name"] not in recorded]
    if unjudged:
        print(f"baseline: no record yet for {', '.join(unjudged)}")
    if not lost:
        print(f"baseline: no case lost more than {baseline.TOLERANCE:.0%} against {path}")
        return 0
    print(f"baseline: {len(lost)} case(s) lost more than {baseline.TOLERANCE:.0%} against {path}:")
    for loss in lost:
        print(f"  {loss}")
    return 1


def line_for(row, single):
    if row.get("disagrees") or (single and single.get("disagrees")):
        return f"{row['name']:<46} results disagree (see above): not timed"
    growth = row.get("growth")
    growth_text = f"{growth[0]:.2f}/{growth[1]:.2f}" if growth else "-"
    speedup = single["korvane"] / row["korvane"] if single else None
    return (f"{row['name']:<46} {fmt(row['vs_ref'], 7)} {fmt(row['vs_best'], 8)} "
            f"{fmt(single['vs_best'] if single else None, 6)} {fmt(speedup, 6)} {fmt(row.get('x_copy'), 7)} "
            f"{growth_text:>14}  {row['best']}")


def print_markdown(main_rows, others, counts):
    print(f"| case | best reference | vs best, {counts[0]} threads | vs best, 1 thread | x copy | growth 4x / 16x |")
    print("|---|---|---|---|---|---|")
    for name, row in main_rows.items():
        if row.get("disagrees"):
            print(f"| {name} | results disagree | | | | |")
            continue
        single = others.get(name, {}).get("vs_best")
        growth = row.get("growth")
        cells = [name, row["best"], f"{row['vs_best']:.1f}", f"{single:.1f}" if single else "-",
                 f"{row['x_copy']:.2f}" if "x_copy" in row else "-",
                 f"{growth[0]:.2f} / {growth[1]:.2f}" if growth else "-"]
        print("| " + " | ".join(cells) + " |")


if __name__ == "__main__":
    sys.exit(main())
