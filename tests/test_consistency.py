"""No file is written from parts that disagree, whatever way they came to disagree."""

import os
import re

import h5py
import numpy as np
import pytest

import _korvane as k
from samples import raises_exactly


def scan():
    data = np.arange(600, dtype=np.int64).reshape(6, 100).astype(np.int8)
    return k.SAMScan.from_data(data, k.SAMHeader(3, 2, 100, 100.0, 0, 10.0), [1, 2, 3, 4, 5, 6],
                               k.SAMLabels([0, 1, 0, 1, 0, -1], ["healthy", "crack"]))


def header_setter(s):
    s.header = k.SAMHeader(4, 4, 100, 100.0, 0, 10.0)


def live_header(s):
    s.header.scanlen = 99


def labels_setter(s):
    s.samlabels = k.SAMLabels([0, 1], ["healthy", "crack"])


def starts_setter(s):
    s.starts = [0] * 5


MESSAGES = {
    header_setter: r"^Data mismatch with header\.$",
    live_header: r"^Data mismatch with header\.$",
    labels_setter: r"^The scan has 2 labels for 6 signals\.$",
    starts_setter: r"^The scan has 5 starts for 6 signals\.$",
}


def to_h5sam(s, path):
    s.to_h5sam(path)


def write_h5sam(s, path):
    k.io.write_h5sam(path, s.data, s.header, s.samlabels, s.starts)


@pytest.mark.parametrize("spoil", list(MESSAGES), ids=lambda f: f.__name__)
@pytest.mark.parametrize("write", [to_h5sam, write_h5sam], ids=lambda f: f.__name__)
def test_a_scan_whose_parts_disagree_is_not_written(tmp_path, spoil, write):
    path = str(tmp_path / "a.h5sam")
    with open(path, "wb") as f:
        f.write(b"precious")
    s = scan()
    spoil(s)
    with raises_exactly(ValueError, MESSAGES[spoil]):
        write(s, path)
    assert open(path, "rb").read() == b"precious" and os.listdir(tmp_path) == ["a.h5sam"]


@pytest.mark.parametrize("data, header, labels, starts, message", [
    (np.zeros((7, 50), np.int8), k.SAMHeader(3, 4, 100, 1.0, 0, 1.0), k.SAMLabels.create_unlabeled(7), None,
     r"^Data mismatch with header\.$"),
    (np.zeros((6, 50), np.int8), k.SAMHeader(3, 2, 50, 1.0, 0, 1.0), k.SAMLabels.create_unlabeled(7), None,
     r"^The scan has 7 labels for 6 signals\.$"),
    (np.zeros((6, 50), np.int8), k.SAMHeader(3, 2, 50, 1.0, 0, 1.0), k.SAMLabels.create_unlabeled(6), [],
     r"^The scan has 0 starts for 6 signals\.$"),
])
def test_raw_arrays_that_disagree_are_not_written(tmp_path, data, header, labels, starts, message):
    with raises_exactly(ValueError, message):
        k.io.write_h5sam(str(tmp_path / "a.h5sam"), data, header, labels, starts)
    assert os.listdir(tmp_path) == []


def test_the_extension_is_checked_first(tmp_path):
    s = scan()
    header_setter(s)
    with pytest.raises(ValueError, match=r"^Output path must end with \.h5sam$"):
        s.to_h5sam(str(tmp_path / "a.h5"))


def test_a_deferred_scan_is_checked_like_a_loaded_one(tmp_path):
    source = str(tmp_path / "source.h5sam")
    scan().to_h5sam(source)
    lazy = k.SAMScan.from_file(source, mmap=True)
    lazy.header.nlines = 3
    with raises_exactly(ValueError, r"^Data mismatch with header\.$"):
        lazy.to_h5sam(str(tmp_path / "copy.h5sam"))
    assert sorted(os.listdir(tmp_path)) == ["source.h5sam"]


# ---------------------------------------------------------------- datasets

def dataset():
    return k.SAMDataset([scan(), scan()])


@pytest.mark.parametrize("spoil, message", [
    (lambda ds: setattr(ds, "Z", np.zeros((11, 3), np.float32)), r"^Z has 11 rows for 12 rows of X\.$"),
    (lambda ds: setattr(ds, "V", np.zeros((13, 1), np.float32)), r"^V has 13 rows for 12 rows of X\.$"),
], ids=["Z", "V"])
def test_a_dataset_whose_parts_disagree_is_not_saved(tmp_path, spoil, message):
    ds = dataset()
    spoil(ds)
    path = str(tmp_path / "d.h5samd")
    with raises_exactly(ValueError, message):
        ds.save(path)
    assert os.listdir(tmp_path) == []
    with pytest.raises(ValueError, match=r"^Path must end with \.h5samd$"):
        ds.save(str(tmp_path / "d.h5sam"))


@pytest.mark.parametrize("datasets, message", [
    ({"cube_shapes": np.array([[2, 3], [2, 2]], np.int32)}, r"^The cube shapes hold 10 signals for 12 rows of X\.$"),
    ({"labels": np.zeros(10, np.int8)}, r"^The dataset has 10 labels for 12 rows of X\.$"),
    ({"cube_shapes": np.array([[2, 3], [-2, -3]], np.int32)}, r"^Cube 1 has a negative shape \(-2, -3\)\.$"),
])
def test_a_file_whose_parts_disagree_is_not_loaded(tmp_path, datasets, message):
    # The check that save makes is the one load makes: such a file never
    # becomes a dataset that could be saved again.
    path = str(tmp_path / "d.h5samd")
    dataset().save(path)
    with h5py.File(path, "r+") as f:
        for name, value in datasets.items():
            del f[name]
            f[name] = value
    with raises_exactly(RuntimeError, r"^read_h5samd\(" + re.escape(path) + r"\): " + message[1:]):
        k.SAMDataset.load(path)


def test_conversion_inputs_whose_labels_disagree_are_refused_before_writing(tmp_path):
    paths = [str(tmp_path / "a.h5sam"), str(tmp_path / "b.h5sam")]
    for path in paths:
        scan().to_h5sam(path)
    with h5py.File(paths[1], "r+") as f:
        del f["labels"]
        f["labels"] = np.zeros(4, np.int8)
    out = str(tmp_path / "o.h5samd")
    for unsupervised in (None, True):
        with pytest.raises(ValueError, match=r"^Cube 1 \(.*b\.h5sam\) has 4 labels for 6 signals\.$"):
            k.io.convert_h5sam_to_h5samd(paths, out, unsupervised=unsupervised)
        assert not os.path.exists(out)
