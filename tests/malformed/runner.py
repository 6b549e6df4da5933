"""Runs the readers over malformed files in child processes.

A child reads many cases in a row and reports each on its own line, so a
crash or a hang costs one child: the case it had started is named as the
culprit, and a fresh child goes on with the next one.

    python runner.py CASES_JSON REPORT_FD [--h5py]
        (the child; CASES_JSON lists [name, path, kind], events go to REPORT_FD)
"""

import json
import os
import selectors
import subprocess
import sys
import tempfile
import time

# Texts of the C++ standard library that must never reach a user.
INTERNAL_WORDS = ("std::", "vector::", "basic_string", "max_size()", "bad_alloc", "bad_array_new_length",
                  "_M_", "nanobind", "H5::")
# What a reader may raise for a file it cannot read (korvane's own classes
# derive from these).
EXPECTED_ERRORS = (ValueError, RuntimeError, IndexError, OverflowError, MemoryError, KeyError)


# ------------------------------------------------------------ child side

def _readers(k, out_folder):
    def lazy(path):
        scan = k.SAMScan.from_file(path, mmap=True)
        try:
            scan.data  # noqa: B018 - the deferred read is the point
        finally:
            del scan

    def convert(path):
        k.SAMDataset.convert_from_paths([path], os.path.join(out_folder, "out.h5samd"))

    return {
        "h5sam": [("read_h5sam", k.io.read_h5sam), ("from_file", k.SAMScan.from_file), ("mmap", lazy),
                  ("convert", convert)],
        "h5samd": [("load", k.SAMDataset.load), ("read_h5samd", k.io.read_h5samd)],
    }


def _h5py_readers():
    import h5py

    def visit(path):
        with h5py.File(path, "r") as f:
            def read(name, obj):
                for value in obj.attrs.values():
                    del value
                if isinstance(obj, h5py.Dataset) and obj.size * obj.dtype.itemsize < (1 << 30):
                    obj[()]
            f.visititems(read)
            for value in f.attrs.values():
                del value

    return {"h5sam": [("h5py", visit)], "h5samd": [("h5py", visit)]}


def _identifier_baseline(k, folder):
    """Identifiers held once the library and its C++ constants are set up: a
    valid file written and read back first."""
    import numpy as np
    path = os.path.join(folder, "warm-up.h5sam")
    k.io.write_h5sam(path, np.zeros((1, 4), np.int8), k.SAMHeader(1, 1, 4, 100.0, 0, 1.0), k.SAMLabels([0]))
    k.io.read_h5sam(path)
    return k._testing.open_identifier_count()


def _outcome(k, reader, path, identifiers):
    """What one reader did with one file: ok, or the error kind, and any
    fault; `identifiers` holds the count of identifiers before the call and
    is brought up to date."""
    faults = []
    try:
        reader(path)
        result = "ok"
    except BaseException as e:  # noqa: BLE001 - every kind is recorded
        kind = type(e).__name__
        message = str(e)
        result = f"{kind}: {message[:300]}"
        if not isinstance(e, EXPECTED_ERRORS):
            faults.append(f"unexpected {kind}")
        # Every failure of a file is korvane's own class and still a RuntimeError.
        if k is not None and isinstance(e, RuntimeError) != isinstance(e, k.KorvaneError):
            faults.append(f"{kind} is {'not ' if isinstance(e, RuntimeError) else ''}a korvane file error")
        if any(word in message for word in INTERNAL_WORDS):
            faults.append("C++ internals in the message")
        del e
    if k is not None:
        open_objects = k._testing.open_object_count()
        if open_objects:
            faults.append(f"{open_objects} HDF5 objects left open")
        held = k._testing.open_identifier_count()
        if held > identifiers[0]:
            faults.append(f"{held - identifiers[0]} HDF5 identifiers left open")
        identifiers[0] = held  # one leak is blamed once
    return result, faults


def child_main(cases_json, report_fd, use_h5py):
    # A damaged length can make the library allocate and clear gigabytes
    # before it finds the damage; under a limit that fails at once.
    limit = int(os.environ.get("KORVANE_MALFORMED_ADDRESS_SPACE", "0"))
    if limit:
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    k = None
    identifiers = [0]
    if use_h5py:
        readers = _h5py_readers()
    else:
        import _korvane as k
        folder = tempfile.mkdtemp()
        readers = _readers(k, folder)
        chosen = os.environ.get("KORVANE_MALFORMED_READERS")
        if chosen:
            readers = {kind: [r for r in listed if r[0] in chosen.split(",")] for kind, listed in readers.items()}
        identifiers[0] = _identifier_baseline(k, folder)
    with open(cases_json) as f:
        cases = json.load(f)
    # Events go through their own pipe: the library's own prints use stdout.
    report = os.fdopen(report_fd, "w", buffering=1)
    for name, path, kind in cases:
        for reader_name, reader in readers[kind]:
            print(json.dumps(["start", name, reader_name]), file=report, flush=True)
            result, faults = _outcome(k, reader, path, identifiers)
            print(json.dumps(["done", name, reader_name, result, faults]), file=report, flush=True)


# ------------------------------------------------------------ parent side

def run_cases(cases, case_timeout=30.0, use_h5py=False, env=None, readers=None):
    """{(name, reader): (result, faults)} for every case; a crash or a hang
    of the child is recorded as the result "crash: ..." or "hang" of the case
    it was reading, and the run goes on in a new child from the next case.
    A child that writes anything to stderr after its last case (the library
    complaining at exit about what was left open) is run again in halves
    until the cases that cause it are found; each gets the fault
    "noise at exit" under the reader name "exit". `readers` ("a,b") limits
    the korvane readers to those named."""
    if readers:
        env = dict(os.environ if env is None else env, KORVANE_MALFORMED_READERS=readers)
    results = {}
    remaining = list(cases)
    while remaining:
        started, finished_all, noise = _run_listing(remaining, results, case_timeout, use_h5py, env)
        if noise:  # only a child that finished reports it
            for case, text in _noisy_cases(remaining, case_timeout, use_h5py, env, noise):
                results[(case[0], "exit")] = (f"stderr at exit: {text[-300:]}", ["noise at exit"])
        if finished_all:
            break
        if started is None:  # stalled outside any case (a slow start): go on where it stopped
            done = {key[0] for key in results}
            remaining = [case for case in remaining if case[0] not in done]
            continue
        # The culprit is the case the child had started; go on after it.
        remaining = remaining[_index_of(remaining, started) + 1:]
    return results


def _index_of(cases, started):
    return next(i for i, case in enumerate(cases) if case[0] == started[0])


def _run_listing(cases, results, case_timeout, use_h5py, env):
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(cases, f)
        listing = f.name
    try:
        return _run_child(listing, results, case_timeout, use_h5py, env)
    finally:
        os.unlink(listing)


def _noisy_cases(cases, case_timeout, use_h5py, env, noise):
    """The cases among `cases` (whose child printed `noise` at exit) that make
    a child print at exit on their own, found by halving."""
    if len(cases) == 1:
        return [(cases[0], noise)]
    found = []
    for half in (cases[:len(cases) // 2], cases[len(cases) // 2:]):
        _, finished_all, text = _run_listing(half, {}, case_timeout, use_h5py, env)
        if text and finished_all:
            found += _noisy_cases(half, case_timeout, use_h5py, env, text)
    return found


def _run_child(listing, results, case_timeout, use_h5py, env):
    """Runs one child over the listing; (case started when it stopped or
    None, whether it finished every case, what it wrote to stderr after its
    last case when it finished)."""
    read_end, write_end = os.pipe()
    command = [sys.executable, os.path.abspath(__file__), listing, str(write_end)] + (["--h5py"] if use_h5py else [])
    errors = tempfile.TemporaryFile("w+")  # never a pipe: a chatty child must not block on it
    env = dict(os.environ if env is None else env)
    if "ASAN_OPTIONS" in env:
        # A damaged size makes the library ask for a huge block: the sanitizer
        # then answers NULL, as malloc does, instead of ending the child.
        env["ASAN_OPTIONS"] += ":allocator_may_return_null=1"
    child = subprocess.Popen(command, stdout=errors, stderr=errors, env=env, pass_fds=(write_end,))
    os.close(write_end)
    events = os.fdopen(read_end, "r")
    selector = selectors.DefaultSelector()
    selector.register(events, selectors.EVENT_READ)
    started = None
    printed = 0
    deadline = time.monotonic() + case_timeout
    while True:
        if not selector.select(timeout=max(0.0, deadline - time.monotonic())):
            child.kill()
            child.wait()
            errors.close()
            events.close()
            if started is not None:
                results[(started[0], started[1])] = ("hang", ["hang"])
            return started, False, ""
        line = events.readline()
        if not line:
            break
        event = json.loads(line)
        if event[0] == "start":
            started = event[1:]
            deadline = time.monotonic() + case_timeout
        else:
            results[(event[1], event[2])] = (event[3], event[4])
            started = None
            # What the cases printed (warnings the readers give by design) ends here.
            printed = os.fstat(errors.fileno()).st_size
    events.close()
    try:
        code = child.wait(timeout=case_timeout)
    except subprocess.TimeoutExpired:  # stuck at exit: blame the whole listing like a crash would
        child.kill()
        code = child.wait()
    errors.seek(0)
    stderr = errors.read()
    errors.close()
    if code == 0 and started is None:
        return None, True, stderr.encode()[printed:].decode(errors="replace")
    if started is None:  # died between cases: blame nothing, start afresh
        raise RuntimeError(f"reader child exited with {code} between cases: {stderr[-2000:]}")
    results[(started[0], started[1])] = (f"crash: exit {code}: {stderr[-400:]}", ["crash"])
    return started, False, ""


if __name__ == "__main__":
    child_main(sys.argv[1], int(sys.argv[2]), "--h5py" in sys.argv[3:])
