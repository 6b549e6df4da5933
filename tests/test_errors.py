"""korvane's exception classes: each failure has its own class, which is also
the built-in kind raised before the class existed, with the same message."""

import errno
import os
import pickle
import shutil
import subprocess
import sys
import traceback

import numpy as np
import pytest

import _korvane as k
import korvane
from samples import make_scan
from test_file_failures import failing_calls, scan_file  # noqa: F401 - the fixture is used by name

# Each failing file call of the file-failure suite: its new class and the kinds it must still be.
FILE_FAILURES = {
    "missing": (korvane.FileMissingError, FileNotFoundError),
    "folder": (korvane.NotAFileError, IsADirectoryError),
    "text": (korvane.FileFormatError, RuntimeError),
    "truncated": (korvane.FileFormatError, RuntimeError),
    "array header": (korvane.FileFormatError, RuntimeError),
    "array header, deferred": (korvane.FileFormatError, RuntimeError),
    "no data": (korvane.FileFormatError, RuntimeError),
    "no data, converting": (korvane.FileFormatError, RuntimeError),
    "text as dataset": (korvane.FileMissingError, FileNotFoundError),  # the .h5samd name of it does not exist
    "write into a missing folder": (korvane.FileMissingError, FileNotFoundError),
    # The scan is refused before any file is made: not a file failure.
    "unwritable chunk shape": (ValueError, ValueError),
}


def test_every_file_failure_has_its_class_and_its_old_kind(tmp_path, scan_file):  # noqa: F811
    calls = dict(failing_calls(tmp_path, scan_file))
    assert set(calls) == set(FILE_FAILURES)
    for name, call in calls.items():
        cls, builtin = FILE_FAILURES[name]
        with pytest.raises(builtin) as caught:
            call()
        error = caught.value
        assert type(error) is cls, name
        assert isinstance(error, RuntimeError) == isinstance(error, korvane.KorvaneError) == (cls is not ValueError)
        if cls is not ValueError:  # the message names the function and the path, as before
            assert not str(error).startswith("[Errno") and "(" in str(error), (name, str(error))


@pytest.mark.parametrize("make,cls,code", [
    (lambda d: d / "missing.h5sam", korvane.FileMissingError, errno.ENOENT),
    (lambda d: (d / "dir.h5sam").mkdir() or d / "dir.h5sam", korvane.NotAFileError, errno.EISDIR),
])
def test_system_failures_carry_errno_and_filename(tmp_path, make, cls, code):
    path = str(make(tmp_path))
    with pytest.raises(OSError) as caught:
        korvane.SAMScan.from_file(path)
    error = caught.value
    assert type(error) is cls and error.errno == code and error.filename == path
    assert error.strerror == os.strerror(code)
    assert str(error).startswith(f"read_h5sam_lazy({path}): ") or str(error).startswith(f"read_h5sam({path}): ")


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads every file")
def test_unreadable_file_is_a_permission_error(scan_file):  # noqa: F811
    os.chmod(scan_file, 0)
    with pytest.raises(PermissionError) as caught:
        korvane.io.read_h5sam(scan_file)
    assert isinstance(caught.value, (RuntimeError, korvane.FileAccessError))


def test_file_errors_keep_their_messages_and_kinds(tmp_path):
    # The extension checks run before any file is touched: still plain ValueError.
    for call, message in [(lambda: korvane.io.read_h5sam(str(tmp_path / "x.h5")), "Unsupported file extension"),
                          (lambda: korvane.SAMDataset.load(str(tmp_path / "x.h5")), "Path must end with .h5samd")]:
        with pytest.raises(ValueError, match=message) as caught:
            call()
        assert not isinstance(caught.value, korvane.KorvaneError)
    path = str(tmp_path / "gone.h5samd")
    with pytest.raises(RuntimeError, match=rf"^read_h5samd\({path}\): no such file$"):
        korvane.SAMDataset.load(path)


@pytest.fixture
def labeled_dataset():
    return k.SAMDataset([make_scan(labels=[0, 1, 1, 0, 2, 1], names=["healthy", "void", "crack"])])


LABEL_CALLS = {
    "SAMLabels.to_binary": lambda d: d.labels.to_binary("voids"),
    "SAMLabels.relabel": lambda d: d.labels.relabel({"voids": 1}),
    "SAMDataset.to_binary": lambda d: d.to_binary("voids"),
    "SAMDataset.relabel": lambda d: d.relabel({"voids": 1}),
    "SAMDataset._relabel": lambda d: d._relabel({"voids": 1}),
}


@pytest.mark.parametrize("name", LABEL_CALLS)
def test_unknown_class_name_is_one_kind_everywhere(labeled_dataset, name):
    before = labeled_dataset.labels.to_dict()
    with pytest.raises(korvane.LabelNotFoundError) as caught:
        LABEL_CALLS[name](labeled_dataset)
    error = caught.value
    assert isinstance(error, KeyError) and isinstance(error, IndexError)
    assert str(error) == "Label name not found: voids" and error.args == ("Label name not found: voids",)
    assert labeled_dataset.labels.to_dict() == before


ERROR_NAMES = ["KorvaneError", "FileFormatError", "FileMismatchError", "FileMissingError", "NotAFileError",
               "FileAccessError", "FileSystemError", "FileWriteError", "LabelNotFoundError"]
WARNING_NAMES = ["KorvaneWarning", "SampleRateWarning"]


@pytest.mark.parametrize("name", ERROR_NAMES + WARNING_NAMES)
def test_classes_are_named_where_users_import_them(name):
    # Tracebacks and warning lines print module.qualname: korvane.FileFormatError, not the native module's name.
    cls = getattr(korvane, name)
    assert (cls.__module__, cls.__qualname__) == ("korvane", name)
    assert "".join(traceback.format_exception_only(cls, cls("m"))) == f"korvane.{name}: m\n"


def test_the_scan_classes_keep_their_module():
    assert {cls.__module__ for cls in (k.SAMScan, k.SAMHeader, k.SAMLabels, k.SAMDataset)} == {"_korvane"}


@pytest.mark.parametrize("module", [k, korvane], ids=["_korvane", "korvane"])
@pytest.mark.parametrize("name", ERROR_NAMES + WARNING_NAMES)
def test_errors_pickle_with_their_class_and_message(module, name):
    # Dask sends a worker's exception to the client by pickling it.
    error = getattr(module, name)("read_h5sam(x.h5sam): no such file")
    again = pickle.loads(pickle.dumps(error))
    assert type(again) is type(error) and str(again) == str(error) and again.args == error.args


def test_a_raised_file_error_loads_in_another_process_with_its_details(tmp_path):
    # errno, strerror and filename live outside the instance dict of an OSError; the pickle keeps them.
    with pytest.raises(korvane.FileMissingError) as caught:
        k.SAMScan.from_file(str(tmp_path / "missing.h5sam"))
    caught.value.add_note("a note")
    dumped = pickle.dumps(caught.value)
    loader = ("import pickle, sys; e = pickle.loads(bytes.fromhex(sys.argv[1])); "
              "print(type(e).__module__, type(e).__name__, e.errno, e.strerror, e.filename, e.__notes__, str(e), sep='|')")
    done = subprocess.run([sys.executable, "-c", loader, dumped.hex()], capture_output=True, text=True, timeout=120,
                          env=os.environ)
    assert done.returncode == 0, done.stderr
    path = str(tmp_path / "missing.h5sam")
    assert done.stdout.strip().split("|") == [
        "korvane", "FileMissingError", str(errno.ENOENT), os.strerror(errno.ENOENT), path, "['a note']",
        f"read_h5sam({path}): no such file"]


def test_classes_are_exported_once():
    for name in ERROR_NAMES:
        cls = getattr(korvane, name)
        assert cls is getattr(k, name) and issubclass(cls, korvane.KorvaneError) and name in korvane.__all__


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("unshare") is None, reason="needs root and unshare")
def test_full_disk_is_a_system_error(tmp_path):
    folder = tmp_path / "disk"
    folder.mkdir()
    script = ("import sys, numpy as np, korvane, errno\n"
              "noise = np.random.default_rng(0).integers(-128, 128, size=(4096, 1024), dtype=np.int8)\n"
              "scan = korvane.SAMScan.from_data(noise, korvane.SAMHeader(64, 64, 1024, 100.0, 0, 1.0))\n"
              "try:\n"
              "    scan.to_h5sam(sys.argv[1] + '/scan.h5sam')\n"
              "except korvane.KorvaneError as e:\n"
              "    print(type(e).__name__, isinstance(e, RuntimeError), getattr(e, 'errno', None) == errno.ENOSPC)\n")
    command = f"mount -t tmpfs -o size=1m tmpfs {folder} && exec {sys.executable} -c \"$0\" {folder}"
    done = subprocess.run(["unshare", "-m", "sh", "-c", command, script], capture_output=True, text=True,
                          timeout=120, env=os.environ)
    if done.returncode != 0 and "mount" in done.stderr:
        pytest.skip("cannot mount a tmpfs here: " + done.stderr)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split()[1:] == ["True"] * 2 or done.stdout.startswith("FileWriteError True"), done.stdout
