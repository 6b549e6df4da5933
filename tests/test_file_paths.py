"""One extension rule for every reader, writer, the conversion and the command line.

Each entry point refuses exactly the paths the rule refuses for its role, with
that role's message, before it touches the file system; a path the rule
accepts gets as far as the missing file.
"""
import os

import pytest

import _korvane as k
from samples import make_scan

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
