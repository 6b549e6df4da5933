"""A larger sweep than the test suite runs: fresh malformed inputs of the same
kinds (another seed), read by korvane and by h5py in child processes, with
the counts printed. Not part of the tests; run it by hand:

    PYTHONPATH=build/release:python .venv/bin/python tests/malformed/sweep.py FOLDER [VARIANTS] [SEED]

VARIANTS byte-level variants of the whole files and as many aimed at the
header's strings (their object header and global heap). KORVANE_SWEEP_READERS
(for example "read_h5sam,read_h5samd") limits the readers run on each file;
KORVANE_MALFORMED_ADDRESS_SPACE (bytes) limits each child's address space.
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
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    start = time.monotonic()
    inputs = cases.build_cases(folder, seed=seed, byte_count=count)
    print(f"{len(inputs)} inputs made in {time.monotonic() - start:.0f} s", flush=True)
    start = time.monotonic()
    ours = runner.run_cases(inputs, readers=os.environ.get("KORVANE_SWEEP_READERS"))
    print(f"korvane readers: {time.monotonic() - start:.0f} s")
    summarize("korvane", ours)
    # h5py reads the files that gave korvane trouble, to tell its faults from the library's.
    troubled = {name for (name, _), (_, fault) in ours.items() if fault}
    start = time.monotonic()
    theirs = runner.run_cases([case for case in inputs if case[0] in troubled], use_h5py=True)
    print(f"h5py reader on {len(troubled)} files: {time.monotonic() - start:.0f} s")
    summarize("h5py", theirs)
    h5py_failed = {name for (name, _), (result, fault) in theirs.items() if fault}
    for (name, reader), (result, fault) in sorted(ours.items()):
        if fault:
            also = " (h5py too)" if name in h5py_failed else ""
            print(f"  {name} [{reader}]: {fault}{also}: {result[:300]}")


if __name__ == "__main__":
    main()
