"""One extension rule for every reader, writer, the conversion and the command line.

Each entry point refuses exactly the paths the rule refuses for its role, with
that role's message, before it touches the file system; a path the rule
accepts gets as far as the missing file.
"""
import os
import pathlib

import pytest

import _korvane as k
from samples import make_scan, raises_exactly

NAMES = ["a.h5sam", "A.H5SAM", "a.h5samd", "a.H5SAMD", "a.h5", "a.h5sam.bak", ".h5sam", "h5sam", "d.h5sam/."]


def kind(name):
    try:
        return k.io._file_kind(name)
    except ValueError as error:
        assert str(error) == f"{name}: not a .h5sam or .h5samd file"
        return None


@pytest.fixture
def scan():
    return make_scan(2, 2, 10, [0, 1, 1, 0], ["a", "b"])


def entry_points(scan):
    """(what the path must be, its message with {path}, calls) for every role."""
    header, labels, data = scan.header, scan.samlabels, scan.data
    return [
        ("h5sam", "File format not supported: {path}", [lambda p: k.SAMScan.from_file(p)]),
        ("h5sam", "Output path must end with .h5sam", [lambda p: scan.to_h5sam(p)]),
        ("h5sam", "Unsupported file extension for path: {path}",
         [lambda p: k.io.read_h5sam(p), lambda p: k.io.write_h5sam(p, data, header, labels),
          lambda p: k.io._read_h5sam_rows(p, 0, 1), lambda p: k.io._read_h5sam_outline(p)]),
        ("h5samd", "Path must end with .h5samd",
         [lambda p: k.SAMDataset.load(p), lambda p: k.SAMDataset([scan]).save(p), lambda p: k.io.read_h5samd(p),
          lambda p: k.io._read_h5samd_rows(p, 0, 1), lambda p: k.io._read_h5samd_outline(p)]),
    ]


def refusal(call, path):
    """The text of the ValueError a call raises for a path; None when the path passes (the file is then missing)."""
    try:
        call(path)
    except ValueError as error:
        return str(error)
    except OSError:
        pass
    return None


@pytest.mark.parametrize("name", NAMES)
def test_every_reader_and_writer_applies_the_one_rule(tmp_path, monkeypatch, scan, name):
    monkeypatch.chdir(tmp_path)
    for wanted, message, calls in entry_points(scan):
        expected = None if kind(name) == wanted else message.format(path=name)
        for call in calls:
            assert refusal(call, name) == expected
            for entry in os.listdir():  # what an accepted writer wrote
                os.remove(entry)


@pytest.mark.parametrize("inputs, output, message", [
    (["a.h5sam"], "o.h5sam", "Output path must end with .h5samd"),
    (["a.h5sam"], "o.H5SAMD", "Output path must end with .h5samd"),
    (["a.h5sam", "b.h5samd"], "o.h5samd", "Input path must be a .h5sam file: b.h5samd"),
    (["A.H5SAM"], "o.h5samd", "Input path must be a .h5sam file: A.H5SAM"),
])
def test_the_conversion_takes_lower_case_names_only(inputs, output, message):
    for call in (k.io._check_conversion_paths, k.io.convert_h5sam_to_h5samd, k.SAMDataset.convert_from_paths):
        with pytest.raises(ValueError) as caught:
            call(inputs, output)
        assert str(caught.value) == message


def test_file_kind_takes_path_objects(tmp_path):
    assert k.io._file_kind(tmp_path / "x.H5SAM") == "h5sam"
    assert k.io._file_kind(tmp_path / "x.h5samd") == "h5samd"
    assert kind("x.H5SAMD") is None and kind("") is None



# ---------------------------------------------------------------- a NUL inside a path

def _korvane_package():
    import korvane.dask
    import korvane.xarray
    import xarray
    return korvane, xarray


# Every callable that takes a path, as call(path, files): `files` has the
# scan that is written, the scan and pool files that are read, and a free
# output path. Readers are given the bad path as what they read, writers as
# what they write (the conversions both ways).
READERS = {
    "SAMScan.from_file": lambda p, f: k.SAMScan.from_file(p),
    "SAMScan.from_file mmap": lambda p, f: k.SAMScan.from_file(p, mmap=True),
    "SAMScan(path)": lambda p, f: k.SAMScan(p),
    "SAMScan._load_file": lambda p, f: k.SAMScan()._load_file(p),
    "SAMDataset.load": lambda p, f: k.SAMDataset.load(p),
    "io.read_h5sam": lambda p, f: k.io.read_h5sam(p),
    "io.read_h5samd": lambda p, f: k.io.read_h5samd(p),
    "io._read_h5sam_rows": lambda p, f: k.io._read_h5sam_rows(p, 0, 1),
    "io._read_h5sam_layout": lambda p, f: k.io._read_h5sam_layout(p),
    "io._read_h5sam_outline": lambda p, f: k.io._read_h5sam_outline(p),
    "io._read_h5samd_rows": lambda p, f: k.io._read_h5samd_rows(p, 0, 1),
    "io._read_h5samd_outline": lambda p, f: k.io._read_h5samd_outline(p),
    "io._read_h5samd_matrix": lambda p, f: k.io._read_h5samd_matrix(p, "Z"),
    "io._file_kind": lambda p, f: k.io._file_kind(p),
    "io._check_conversion_paths": lambda p, f: k.io._check_conversion_paths([p], f.out),
    "io.convert_h5sam_to_h5samd": lambda p, f: k.io.convert_h5sam_to_h5samd([p], f.out),
    "SAMDataset.convert_from_paths": lambda p, f: k.SAMDataset.convert_from_paths([p], f.out),
    "dask.from_h5samd": lambda p, f: _korvane_package()[0].dask.from_h5samd(p),
    "dask.map_scans": lambda p, f: _korvane_package()[0].dask.map_scans(len, [p]),
    "dask.convert": lambda p, f: _korvane_package()[0].dask.convert([p], f.out),
    "xarray.open_h5sam": lambda p, f: _korvane_package()[0].xarray.open_h5sam(p),
    "xarray.open_h5samd": lambda p, f: _korvane_package()[0].xarray.open_h5samd(p),
    "xr.open_dataset": lambda p, f: _korvane_package()[1].open_dataset(p, engine="korvane"),
}
WRITERS = {
    "SAMScan.to_h5sam": lambda p, f: f.scan.to_h5sam(p),
    "SAMDataset.save": lambda p, f: k.SAMDataset([f.scan]).save(p),
    "io.write_h5sam": lambda p, f: k.io.write_h5sam(p, f.scan.data, f.scan.header, f.scan.samlabels),
    "io._check_conversion_paths": lambda p, f: k.io._check_conversion_paths([f.scan_file], p),
    "io.convert_h5sam_to_h5samd": lambda p, f: k.io.convert_h5sam_to_h5samd([f.scan_file], p),
    "SAMDataset.convert_from_paths": lambda p, f: k.SAMDataset.convert_from_paths([f.scan_file], p),
    "io._convert_cubes": lambda p, f: k.io._convert_cubes([k.io._read_h5sam_outline(f.scan_file)], [f.scan_file], p,
                                                          0.0, None, lambda i: f.scan.data),
    "dask.convert": lambda p, f: _korvane_package()[0].dask.convert([f.scan_file], p),
}


class PathFiles:
    def __init__(self, folder, scan):
        self.scan = scan
        self.scan_file, self.pool_file, self.out = (str(folder / name) for name in ("kv.h5sam", "kv.h5samd", "o.h5samd"))
        scan.to_h5sam(self.scan_file)
        k.SAMDataset([scan]).save(self.pool_file)


@pytest.mark.parametrize("role, name", [("read", name) for name in READERS] + [("write", name) for name in WRITERS])
def test_a_path_with_a_nul_is_refused_as_open_refuses_it(tmp_path, scan, role, name):
    # Cut at the NUL, each path would name a file that exists: the scan or
    # the pool. The call must refuse the whole path, as open() does, and
    # leave both files and the folder as they were.
    files = PathFiles(tmp_path, scan)
    call = (READERS if role == "read" else WRITERS)[name]
    before = {entry: (tmp_path / entry).read_bytes() for entry in os.listdir(tmp_path)}
    with pytest.raises(ValueError) as python_own:
        open(files.scan_file + "\0/else.h5sam")
    for victim in (files.scan_file, files.pool_file):
        for bad in (victim + "\0/else" + os.path.splitext(victim)[1], victim + "\0"):
            with raises_exactly(ValueError, "^embedded null byte$"):
                call(bad, files)
            if not name.startswith(("io._", "xarray.")):  # the private readers take str alone
                with raises_exactly(ValueError, "^embedded null byte$"):
                    call(pathlib.Path(bad), files)
    assert str(python_own.value) == "embedded null byte"
    assert {entry: (tmp_path / entry).read_bytes() for entry in os.listdir(tmp_path)} == before
