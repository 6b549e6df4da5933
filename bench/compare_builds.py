"""Two builds of the module side by side: korvane's time per case with each, in one run.

    .venv/bin/python bench/compare_builds.py BEFORE AFTER [-k substring] [--rounds N] [--threads N]

BEFORE and AFTER are folders holding a built `_korvane` (e.g. a copy of
build/release made before a change, and build/release). One interpreter per
build serves the cases; the driver asks them in turn, call by call (before,
after, the fastest reference), so that a disturbance of the host hits both
builds alike, and reports the medians. The machine's load is printed with the
table: timings on a shared machine are noisy, the ratios less so.
"""

from __future__ import annotations

import argparse
import importlib
import json
import os
import pathlib
import statistics
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
THREAD_VARIABLES = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")


def serve():
    """Child mode: answers 'names', or '<case> korvane|best <calls>' with the times of the calls."""
    sys.path.insert(0, str(HERE))
    import harness

    for module in sorted(HERE.glob("cases_*.py")):
        importlib.import_module(module.stem)
    cases = {c.name: c for c in harness.CASES}
    current = None
    data = None
    for line in sys.stdin:
        request = json.loads(line)
        if request["op"] == "names":
            print(json.dumps(list(cases)), flush=True)
            continue
        c = cases[request["case"]]
        if current != c.name:
            data = None
            data = c.make()
            current = c.name
        fn = c.korvane if request["op"] == "korvane" else (c.fastest or c.reference)
        print(json.dumps([harness.timed(fn, data) for _ in range(request["calls"])]), flush=True)


class Server:
    def __init__(self, folder, threads):
        # The build's module first, then the checkout's pure-Python package.
        path = os.pathsep.join([str(pathlib.Path(folder).resolve()), str(HERE.parent / "python")])
        env = dict(os.environ, PYTHONPATH=path,
                   **{v: str(threads) for v in THREAD_VARIABLES})
        self.process = subprocess.Popen([sys.executable, __file__, "--serve"], env=env, text=True,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def ask(self, **request):
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline()
        if not answer:
            raise SystemExit("compare_builds: a build's interpreter ended early")
        return json.loads(answer)

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def load_note():
    try:
        return "load average " + " ".join(pathlib.Path("/proc/loadavg").read_text().split()[:3])
    except OSError:
        return "load average unknown"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("-k", dest="filter", default="")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--calls", type=int, default=1, help="calls per turn (their median is the turn's time)")
    parser.add_argument("--threads", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    if "--serve" in sys.argv:
        return serve()
    args = parser.parse_args()
    before, after = Server(args.before, args.threads), Server(args.after, args.threads)
    try:
        names = [n for n in after.ask(op="names") if args.filter in n]
        print(f"{args.threads} thread(s), {args.rounds} rounds, {load_note()} at the start")
        print(f"{'case':<46} {'before ms':>10} {'after ms':>9} {'speed-up':>9} {'before/best':>12} "
              f"{'after/best':>11}")
        for name in names:
            times = {"before": [], "after": [], "best": []}
            for _ in range(args.rounds):
                for key, server, op in (("before", before, "korvane"), ("after", after, "korvane"),
                                        ("best", after, "best")):
                    times[key].append(statistics.median(server.ask(op=op, case=name, calls=args.calls)))
            med = {key: statistics.median(v) for key, v in times.items()}
            gain = statistics.median(b / a for b, a in zip(times["before"], times["after"]))
            vs_best_before = statistics.median(r / b for r, b in zip(times["best"], times["before"]))
            vs_best_after = statistics.median(r / a for r, a in zip(times["best"], times["after"]))
            print(f"{name:<46} {med['before'] * 1e3:>10.2f} {med['after'] * 1e3:>9.2f} {gain:>9.2f} "
                  f"{vs_best_before:>12.2f} {vs_best_after:>11.2f}", flush=True)
        print(f"{load_note()} at the end; speed-up and x/best are medians of per-round ratios "
              "(best reference time / korvane time)")
    finally:
        before.close()
        after.close()


if __name__ == "__main__":
    main()
