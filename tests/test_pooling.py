"""Dataset construction and the streaming conversion pool cubes through one pipeline: the same
scans give the same file through both, and are refused for the same reasons."""
import os

import h5py
import numpy as np
import pytest

import _korvane as k
from samples import make_scan, raises_exactly


def pooled_by_both(scans, tmp_path, pad_value=0.0, unsupervised=None):
    """(contents saved from SAMDataset(scans), contents of the converted .h5sam files)."""
    paths = []
    for i, scan in enumerate(scans):
        paths.append(str(tmp_path / f"in{i}.h5sam"))
        scan.to_h5sam(paths[-1])
    saved, converted = str(tmp_path / "saved.h5samd"), str(tmp_path / "converted.h5samd")
    k.SAMDataset(scans, pad_value, unsupervised).save(saved)
    k.io.convert_h5sam_to_h5samd(paths, converted, pad_value, unsupervised)
    read = lambda path: {name: f[name][()] for f in [h5py.File(path, "r")] for name in f}
    return read(saved), read(converted)


LABELED = ([0, 1, 1, 0, -1, 1], ["healthy", "crack"])
OTHER = ([0, 1, 2, 1], ["healthy", "void", "Crack"])
UNLABELED = ([-1] * 4, ["healthy", "void"])


@pytest.mark.parametrize("second, pad_value, unsupervised", [
    (OTHER, 0.0, None),                  # supervised, names merged case-insensitively
    (OTHER, -1.5, False),
    (OTHER, 3.0, True),                  # forced unsupervised
    (UNLABELED, 0.0, None),              # one unlabeled cube decides unsupervised
    (None, 0.0, None),                   # no label set at all
])
def test_both_sinks_write_the_same_pool(tmp_path, second, pad_value, unsupervised):
    scans = [make_scan(2, 3, 100, *LABELED),
             make_scan(2, 2, 80, *(second or (None, ())), seed=1, resolution=25.0)]
    saved, converted = pooled_by_both(scans, tmp_path, pad_value, unsupervised)
    assert saved.keys() == converted.keys()
    for name in saved.keys() - {"labels", "label_names"}:
        np.testing.assert_array_equal(saved[name], converted[name], err_msg=name)
    if not saved["unsupervised"]:
        np.testing.assert_array_equal(saved["labels"], converted["labels"])
        np.testing.assert_array_equal(saved["label_names"], converted["label_names"])
    else:
        # An unsupervised dataset has no labels to save; the conversion keeps the inputs' merged
        # labels in the file. Loading either gives no labels.
        assert saved["labels"].tolist() == [-1] * 10
        merged = k.merge_labels([s.samlabels for s in scans])
        assert converted["labels"].tolist() == merged.labels.tolist()
        for path in ("saved.h5samd", "converted.h5samd"):
            assert k.SAMDataset.load(str(tmp_path / path)).labels is None


def mismatched(scan):
    scan.header = k.SAMHeader(2, 2, scan.scanlen, 100.0, 0, 10.0)   # 4 signals, the matrix has 6
    return scan


def write_mismatched_file(scan, path):
    """A file whose header disagrees with its matrix, as another writer might leave it."""
    scan.to_h5sam(path)
    with h5py.File(path, "r+") as f:
        f["header"].attrs["nlines"] = np.int64(1)


@pytest.mark.parametrize("case, exception, message", [
    ("unlabeled but supervised", ValueError, r"^Cube 1 is unlabeled but dataset is supervised\."),
    ("header disagrees with data", ValueError, r"^Cube 1\b.*: data mismatch with header\.$"),
])
def test_both_sinks_refuse_the_same_pool(tmp_path, case, exception, message):
    first = make_scan(2, 3, 100, *LABELED)
    second = make_scan(2, 3, 100, [-1] * 6, ["healthy"], seed=1) if case.startswith("unlabeled") \
        else make_scan(2, 3, 100, *LABELED, seed=1)
    paths = [str(tmp_path / "a.h5sam"), str(tmp_path / "b.h5sam")]
    first.to_h5sam(paths[0])
    if case.startswith("header"):
        write_mismatched_file(second, paths[1])
        second = mismatched(second)
    else:
        second.to_h5sam(paths[1])
    out = str(tmp_path / "o.h5samd")
    with raises_exactly(exception, message):
        k.SAMDataset([first, second], 0.0, False)
    with raises_exactly(exception, message):
        k.io.convert_h5sam_to_h5samd(paths, out, 0.0, False)
    assert not os.path.exists(out)
