"""Files that cannot be read or written: each failure says why, closes what it
opened and leaves the user's files as they were."""

import gc
import os
import shutil
import subprocess
import sys
import textwrap

import h5py
import numpy as np
import pytest

import _korvane as k
from samples import make_scan


@pytest.fixture
def scan_file(tmp_path):
    path = str(tmp_path / "scan.h5sam")
    make_scan().to_h5sam(path)
    return path


def with_header_attribute(path, name, value):
    with h5py.File(path, "r+") as f:
        attrs = f["header"].attrs
        if name in attrs:
            del attrs[name]
        attrs[name] = value
    return path


def failing_calls(tmp_path, scan_file):
    """(name, call) pairs that must each fail; built on demand inside the test."""
    text = tmp_path / "text.h5sam"
    text.write_text("plain text, not HDF5\n" * 20)
    truncated = tmp_path / "truncated.h5sam"
    truncated.write_bytes(open(scan_file, "rb").read()[:3000])
    folder = tmp_path / "folder.h5sam"
    folder.mkdir()
    array_header = with_header_attribute(shutil.copy(scan_file, tmp_path / "array.h5sam"), "nlines",
                                         np.arange(1000))
    no_data = shutil.copy(scan_file, tmp_path / "nodata.h5sam")
    with h5py.File(no_data, "r+") as f:
        del f["data"]
    dataset_out = str(tmp_path / "pool.h5samd")
    return [
        ("missing", lambda: k.io.read_h5sam(str(tmp_path / "missing.h5sam"))),
        ("folder", lambda: k.SAMScan.from_file(str(folder))),
        ("text", lambda: k.io.read_h5sam(str(text))),
        ("truncated", lambda: k.SAMScan.from_file(str(truncated), mmap=True)),
        ("array header", lambda: k.io.read_h5sam(str(array_header))),
        ("array header, deferred", lambda: k.SAMScan.from_file(str(array_header), mmap=True)),
        ("no data", lambda: k.io.read_h5sam(str(no_data))),
        ("no data, converting", lambda: k.SAMDataset.convert_from_paths([str(no_data)], dataset_out)),
        ("text as dataset", lambda: k.SAMDataset.load(str(text).replace(".h5sam", ".h5samd"))),
        ("write into a missing folder", lambda: make_scan().to_h5sam(str(tmp_path / "no" / "x.h5sam"))),
        ("unwritable chunk shape", lambda: k.io.write_h5sam(str(tmp_path / "w.h5sam"), np.zeros((2, 0), np.int8),
                                                            k.SAMHeader(), k.SAMLabels([0, 0], []))),
    ]


def open_objects():
    """Objects the library holds open, once scans that other tests dropped are collected."""
    gc.collect()
    return k._testing.open_object_count()


def test_failing_calls_leave_no_hdf5_object_open(tmp_path, scan_file):
    for name, call in failing_calls(tmp_path, scan_file):
        before = open_objects()
        with pytest.raises((RuntimeError, ValueError)):
            call()
        assert open_objects() == before, name


def test_deferred_scan_holds_its_file_until_loaded(scan_file):
    before = open_objects()
    scan = k.SAMScan.from_file(scan_file, mmap=True)
    assert open_objects() > before
    scan.load()
    assert open_objects() == before


@pytest.mark.parametrize("make,message", [
    (lambda d: d / "missing.h5sam", r"no such file"),
    (lambda d: (d / "dir.h5sam").mkdir() or d / "dir.h5sam", r"is a directory, not a file"),
    (lambda d: (d / "empty.h5sam").write_bytes(b"") and d / "empty.h5sam" or d / "empty.h5sam",
     r"empty file, not an HDF5 file"),
    (lambda d: (d / "text.h5sam").write_text("x" * 5000) and d / "text.h5sam", r"not an HDF5 file \("),
])
def test_open_failures_say_why(tmp_path, make, message):
    path = str(make(tmp_path))
    with pytest.raises(RuntimeError, match=r"^read_h5sam\(" + path + r"\): " + message):
        k.io.read_h5sam(path)


def test_truncated_file_is_named_truncated(tmp_path, scan_file):
    path = tmp_path / "cut.h5sam"
    path.write_bytes(open(scan_file, "rb").read()[:2000])
    with pytest.raises(RuntimeError, match=r"^read_h5sam\(.*cut.h5sam\): truncated or damaged file \(truncated"):
        k.io.read_h5sam(str(path))


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads every file")
def test_unreadable_file_says_permission_denied(scan_file):
    os.chmod(scan_file, 0)
    with pytest.raises(RuntimeError, match=r"^read_h5sam\(.*\): permission denied$"):
        k.io.read_h5sam(scan_file)


@pytest.mark.parametrize("value,message", [
    (np.arange(1000), "must hold one value, not 1000 values"),
    (np.ones((2, 2)), "must hold one value, not 4 values"),
    (h5py.Empty("i8"), "must hold one value, not 0 values"),
])
@pytest.mark.parametrize("name", ["scanspline", "samplerate", "operator" + "_unused", "mode"])
def test_header_fields_hold_one_value(scan_file, name, value, message):
    with_header_attribute(scan_file, name, value)
    if name.endswith("_unused"):  # not a header field: kept as extra metadata
        header = k.io.read_h5sam(scan_file)[1]
        expected = None if isinstance(value, h5py.Empty) else np.asarray(value).tolist()
        assert header.extra.get(name) == expected
        return
    with pytest.raises(RuntimeError, match=rf"^read_h5sam\({scan_file}\): header attribute '{name}' {message}$"):
        k.io.read_h5sam(scan_file)


@pytest.mark.parametrize("value,expected", [
    (np.array([1, -2, 3], np.int32), [1, -2, 3]),
    (np.array([[0.5, 2.0], [np.inf, -1e300]]), [[0.5, 2.0], [float("inf"), -1e300]]),
    (np.array(["a\"b", "c\\d", "\u00e9\n"], dtype=h5py.string_dtype()), ["a\"b", "c\\d", "\u00e9\n"]),
    (np.array([b"xy", b"z"], dtype="S2"), ["xy", "z"]),
    (np.array([7], np.int64), 7),  # one value is a value
])
def test_extra_array_attributes_read_as_lists(scan_file, value, expected):
    with_header_attribute(scan_file, "gates", value)
    header = k.io.read_h5sam(scan_file)[1]
    assert header.extra["gates"] == expected and header.scanlen == 100


def test_extra_attribute_of_other_kinds_is_skipped(scan_file):
    with h5py.File(scan_file, "r+") as f:
        f["header"].attrs.create("table", np.zeros(3, dtype=[("a", "i4"), ("b", "f8")]))
    header = k.io.read_h5sam(scan_file)[1]
    assert "table" not in header.extra and header.nlines == 2


def test_labels_of_impossible_size_are_refused():
    with pytest.raises(MemoryError, match="^not enough memory for the requested array$"):
        k.SAMLabels.create_unlabeled(2**64 - 1)


FULL_DISK = textwrap.dedent("""
    import os, sys
    import numpy as np
    import _korvane as k
    folder = sys.argv[1]
    path = os.path.join(folder, "scan.h5sam")
    small = k.SAMScan.from_data(np.ones((4, 100), np.int8), k.SAMHeader(2, 2, 100, 100.0, 0, 1.0))
    small.to_h5sam(path)
    before = open(path, "rb").read()
    noise = np.random.default_rng(0).integers(-128, 128, size=(4096, 1024), dtype=np.int8)
    big = k.SAMScan.from_data(noise, k.SAMHeader(64, 64, 1024, 100.0, 0, 1.0))
    try:
        big.to_h5sam(path)
    except RuntimeError as e:
        print("error:", e)
    assert open(path, "rb").read() == before, "the old file changed"
    assert os.listdir(folder) == ["scan.h5sam"], os.listdir(folder)
    assert k._testing.open_object_count() == 0
    print("intact")
""")


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("unshare") is None, reason="needs root and unshare")
def test_full_disk_keeps_the_old_file_and_exits_cleanly(tmp_path):
    folder = tmp_path / "disk"
    folder.mkdir()
    script = tmp_path / "full_disk.py"
    script.write_text(FULL_DISK)
    command = (f"mount -t tmpfs -o size=1m tmpfs {folder} && exec {sys.executable} {script} {folder}")
    done = subprocess.run(["unshare", "-m", "sh", "-c", command], capture_output=True, text=True, timeout=120,
                          env=os.environ)
    if "mount" in done.stderr and done.returncode != 0 and "intact" not in done.stdout:
        pytest.skip("cannot mount a tmpfs here: " + done.stderr)
    assert done.returncode == 0, done.stdout + done.stderr
    assert f"error: to_h5sam({folder}/scan.h5sam)" in done.stdout or "error: write_h5sam(" in done.stdout, \
        done.stdout
    assert "No space left on device" in done.stdout and "intact" in done.stdout
    # The file that could not be flushed was closed all the same: the library
    # shuts down at exit without a word.
    assert done.stderr == "", done.stderr


# ---------------------------------------------------------------- permissions of written files

# A new file gets 0666 less the umask, as an ordinary create gives it; a
# replaced file keeps its mode. The umask is process-wide: setting it to
# learn it would change the files other threads create meanwhile, so the
# only umask call the child may make is its own (counted by strace).
PERMISSIONS_CHILD = """
import os, stat, sys
import _korvane as k
from samples import make_scan

folder = sys.argv[1]
os.umask(0o027)
scan = make_scan(rows=8, cols=8, scanlen=64)
new = os.path.join(folder, "new.h5sam")
scan.to_h5sam(new)
assert stat.S_IMODE(os.stat(new).st_mode) == 0o640, oct(os.stat(new).st_mode)
os.chmod(new, 0o604)
scan.to_h5sam(new)
assert stat.S_IMODE(os.stat(new).st_mode) == 0o604, oct(os.stat(new).st_mode)
pool = os.path.join(folder, "pool.h5samd")
k.SAMDataset([scan]).save(pool)
k.io.convert_h5sam_to_h5samd([new], os.path.join(folder, "converted.h5samd"))
for path in (pool, os.path.join(folder, "converted.h5samd")):
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640, oct(os.stat(path).st_mode)
print("ok")
"""


def test_written_files_get_the_permissions_of_an_ordinary_create(tmp_path):
    env = dict(os.environ)
    here = os.path.dirname(os.path.abspath(__file__))
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(k.__file__), here, env.get("PYTHONPATH", "")])
    command = [sys.executable, "-c", PERMISSIONS_CHILD, str(tmp_path)]
    trace = tmp_path / "umask-calls.txt"
    if shutil.which("strace"):
        command = ["strace", "-f", "-qq", "-e", "trace=umask", "-e", "signal=none", "-o", str(trace)] + command
    result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0 and result.stdout.strip() == "ok", result.stdout + result.stderr
    if trace.exists():
        calls = [line for line in trace.read_text().splitlines() if "umask(" in line]
        assert len(calls) == 1 and "umask(027)" in calls[0], calls


# ---------------------------------------------------------------- a group the library cannot search

# One byte of the root group's index signature flipped: the library can no
# longer tell which parts the file holds. That is a damaged file, never a
# valid file without labels (or without anything): readers and the check
# say so. Damaged files are read in a child process.
GROUP_DAMAGE_CHILD = """
import json, re, subprocess, sys
import _korvane as k
from samples import make_scan

folder = sys.argv[1]
scan = make_scan(rows=4, cols=4, scanlen=64, labels=[0, 1] * 8, names=("healthy", "void"))
files = {"h5sam": f"{folder}/scan.h5sam", "h5samd": f"{folder}/pool.h5samd"}
scan.to_h5sam(files["h5sam"])
k.SAMDataset([scan]).save(files["h5samd"])
readers = {
    "h5sam": [("read_h5sam", k.io.read_h5sam), ("from_file", k.SAMScan.from_file),
              ("deferred", lambda p: k.SAMScan.from_file(p, mmap=True).data)],
    "h5samd": [("read_h5samd", k.io.read_h5samd), ("load", k.SAMDataset.load)],
}
outcomes = []
for kind, path in files.items():
    raw = open(path, "rb").read()
    group_index = next(m.start() for m in re.finditer(b"TREE\\x00", raw))  # a group's B-tree node
    for byte in range(4):
        damaged = f"{folder}/damaged{byte}.{kind}"
        changed = bytearray(raw)
        changed[group_index + byte] ^= 0x01
        open(damaged, "wb").write(changed)
        for name, read in readers[kind]:
            try:
                read(damaged)
                outcomes.append([kind, byte, name, "read", ""])
            except Exception as error:
                outcomes.append([kind, byte, name, type(error).__name__, str(error)])
        check = subprocess.run([sys.executable, "-m", "korvane", "check", damaged], capture_output=True, text=True)
        outcomes.append([kind, byte, "check", check.returncode, check.stdout + check.stderr])
print(json.dumps(outcomes))
"""


def test_a_group_that_cannot_be_searched_is_a_damaged_file(tmp_path):
    env = dict(os.environ)
    here = os.path.dirname(os.path.abspath(__file__))
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(k.__file__), here, env.get("PYTHONPATH", "")])
    result = subprocess.run([sys.executable, "-c", GROUP_DAMAGE_CHILD, str(tmp_path)], env=env,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    import json
    for kind, byte, reader, outcome, text in json.loads(result.stdout):
        if reader == "check":
            assert outcome == 1 and text.startswith("DAMAGED"), (kind, byte, text)
        else:
            assert outcome == "FileFormatError", (kind, byte, reader, outcome, text)
            assert f"damaged{byte}.{kind}" in text, text


# ---------------------------------------------------------------- a file deleted while it is opened

# Another process deletes the files again and again and puts them back, by a
# hard link to the same file (the same inode) or by renaming a fresh copy
# (another inode), until the reader has finished.
CHURN = """
import os, shutil, sys
folder = sys.argv[1]
pairs = [(folder + "/template" + ext, folder + "/race" + ext) for ext in (".h5sam", ".h5samd")]
for turn in range(2_000_000):
    if os.path.exists(folder + "/stop"):
        break
    for template, path in pairs:
        try:
            os.remove(path)
        except FileNotFoundError:
            pass
        fresh = path + ".new"
        if turn % 2:
            os.link(template, fresh)
        else:
            shutil.copyfile(template, fresh)
        os.replace(fresh, path)
"""

# Every way a file is opened for reading, many times over while the files
# churn: each open reads the file or finds it missing, nothing else.
DELETE_RACE = """
import collections, os, subprocess, sys
import _korvane as k
from samples import make_scan

folder = sys.argv[1]
scan = make_scan(rows=4, cols=4, scanlen=64)
scan.to_h5sam(folder + "/template.h5sam")
k.SAMDataset([scan]).save(folder + "/template.h5samd")
path, pool = folder + "/race.h5sam", folder + "/race.h5samd"
readers = [lambda: k.SAMScan.from_file(path), lambda: k.SAMScan.from_file(path, mmap=True).load(),
           lambda: k.io._read_h5sam_rows(path, 0, 2), lambda: k.SAMDataset.load(pool),
           lambda: k.io._read_h5samd_outline(pool), lambda: k.io._read_h5samd_rows(pool, 0, 2)]
churn = subprocess.Popen([sys.executable, "-c", {churn!r}, folder])
seen = collections.Counter()
try:
    for turn in range(800):
        for read in readers:
            try:
                read()
                seen["read"] += 1
            except k.FileMissingError:
                seen["missing"] += 1
finally:
    open(folder + "/stop", "w").close()
    churn.wait(timeout=60)
print(dict(seen))
"""


def test_a_file_deleted_while_it_is_opened_is_missing(tmp_path):
    sys.path.insert(0, os.path.dirname(__file__))
    from test_hostile import run_child
    out = run_child(DELETE_RACE.format(churn=CHURN), tmp_path, timeout=600)
    assert "read" in out, out
