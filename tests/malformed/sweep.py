"""A larger sweep than the test suite runs: fresh malformed inputs of the same
kinds (another seed), read by korvane and by h5py in child processes, with
the counts printed. Not part of the tests; run it by hand:

    PYTHONPATH=build/release:python .venv/bin/python tests/malformed/sweep.py FOLDER [VARIANTS] [SEED]

VARIANTS byte-level variants of the whole files and as many aimed at the
header's strings (their object header and global heap).
"""

import collections
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from malformed import cases, runner  # noqa: E402


def summarize(label, outcomes):
    kinds = collections.Counter()
    faults = collections.Counter()
    for (name, reader), (result, fault) in outcomes.items():
        kinds[result.split(":")[0]] += 1
        for f in fault:
            faults[f.split(" (")[0] if not f[0].isdigit() else f.split(" ", 1)[1]] += 1
    print(f"{label}: {len(outcomes)} reader calls; outcomes {dict(kinds.most_common())}; faults {dict(faults)}")


def main():
    folder = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    start = time.monotonic()
    inputs = cases.build_cases(folder, seed=seed, byte_count=count)
    print(f"{len(inputs)} inputs made in {time.monotonic() - start:.0f} s")
    start = time.monotonic()
    ours = runner.run_cases(inputs)
    print(f"korvane readers: {time.monotonic() - start:.0f} s")
    summarize("korvane", ours)
    start = time.monotonic()
    theirs = runner.run_cases(inputs, use_h5py=True)
    print(f"h5py reader: {time.monotonic() - start:.0f} s")
    summarize("h5py", theirs)
    h5py_crashed = {name for (name, _), (result, _) in theirs.items() if result.startswith(("crash", "hang"))}
    for (name, reader), (result, fault) in sorted(ours.items()):
        if fault:
            also = " (h5py crashes on it too)" if name in h5py_crashed else ""
            print(f"  {name} [{reader}]: {fault}{also}: {result[:300]}")
    for name in sorted(h5py_crashed):
        print(f"  h5py: {name}: {theirs[(name, 'h5py')][0][:200]}")


if __name__ == "__main__":
    main()
