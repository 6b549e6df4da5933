"""The classes behave like Python values: repr, pickle, copy.deepcopy, and
path-like file arguments."""

import base64
import copy
import os
import pathlib
import pickle
import subprocess
import sys

import numpy as np
import pytest

import _korvane as k
from samples import make_scan


def header():
    return k.SAMHeader(scanspline=3, nlines=2, scanlen=100, samplerate=100.0, tzero=40, resolution=25.0,
                       interpolated=True, quality=False, mode="echo", cellid="c-7", downsample_factor=2,
                       extra={"operator": "ana", "gates": [10, 60], "flag": True, "n": 1, "gain": 1.0})


def labeled_scan():
    scan = make_scan(labels=[0, 0, 1, 1, 0, -1], names=["healthy", "crack"])
    scan.header = header()
    scan.starts = [0, 1, -1, 3, 4, 5]
    scan.path = "somewhere.h5sam"
    return scan


def dataset():
    ds = k.SAMDataset([make_scan(labels=[0, 1, 1, 0, 2, 0], names=["healthy", "crack", "void"]),
                       make_scan(2, 2, 80, seed=1, labels=[1, 0, 0, 1], names=["healthy", "void"])], pad_value=-1.0)
    ds.Z = np.arange(30, dtype=np.float32).reshape(10, 3)
    ds.train_indices, ds.test_indices, ds.shuffled = [3, 1, 0], [2, 9], True
    return ds


def same_labels(a, b):
    assert np.array_equal(a.labels, b.labels) and a.label_names == b.label_names


def same_scan(a, b):
    assert a.header == b.header and a.path == b.path and a.loaded == b.loaded and len(a) == len(b)
    same_labels(a.samlabels, b.samlabels)
    assert (a.starts is None and b.starts is None) or np.array_equal(a.starts, b.starts)
    assert np.array_equal(a.data, b.data)


def same_dataset(a, b):
    for name in ["X", "Z", "V", "train_indices", "test_indices", "handler_ids"]:
        x, y = getattr(a, name), getattr(b, name)
        assert (x is None and y is None) or (x.dtype == y.dtype and np.array_equal(x, y)), name
    for name in ["cube_shapes", "cube_resolutions", "scanlens", "pad_value", "unsupervised", "shuffled"]:
        assert getattr(a, name) == getattr(b, name), name
    assert (a.labels is None) == (b.labels is None)
    if a.labels is not None:
        same_labels(a.labels, b.labels)


def pickled(obj, protocol=pickle.HIGHEST_PROTOCOL):
    return pickle.loads(pickle.dumps(obj, protocol=protocol))


ROUND_TRIPS = [pickled, lambda o: pickled(o, 2), copy.deepcopy]


@pytest.mark.parametrize("round_trip", ROUND_TRIPS, ids=["pickle", "pickle-2", "deepcopy"])
def test_round_trips_equal_the_originals(round_trip):
    h = header()
    assert round_trip(h) == h and hash(round_trip(h)) == hash(h)
    assert round_trip(h).extra == h.extra  # bool, int and float entries keep their types

    labels = k.SAMLabels([2, 0, -1, 1], ["healthy", "a", "b"])
    same_labels(round_trip(labels), labels)
    same_labels(round_trip(k.SAMLabels()), k.SAMLabels())  # the empty set too

    scan = labeled_scan()
    copied = round_trip(scan)
    same_scan(copied, scan)
    copied.data[0, 0] += 1  # independent storage
    assert copied.data[0, 0] != scan.data[0, 0]
    same_scan(round_trip(k.SAMScan()), k.SAMScan())

    ds = dataset()
    same_dataset(round_trip(ds), ds)
    unsupervised = k.SAMDataset([make_scan()], unsupervised=True)
    same_dataset(round_trip(unsupervised), unsupervised)


def test_live_references_copy_out_as_values():
    scan = labeled_scan()
    h = copy.deepcopy(scan.header)
    h.tzero = 0
    assert scan.header.tzero == 40
    same_labels(pickled(scan.samlabels), scan.samlabels)


@pytest.mark.parametrize("round_trip", ROUND_TRIPS, ids=["pickle", "pickle-2", "deepcopy"])
def test_deferred_scan_crosses_as_its_file(tmp_path, round_trip):
    path = tmp_path / "part.h5sam"
    original = labeled_scan()
    original.to_h5sam(path)
    lazy = k.SAMScan.from_file(path, mmap=True)
    lazy.header.cellid = "edited in memory"  # carried, as the original carries it
    state = pickle.dumps(lazy)
    assert len(state) < original.data.nbytes  # no samples travel

    copied = round_trip(lazy)
    assert not copied.loaded and not lazy.loaded
    assert copied.header.cellid == "edited in memory" and copied.path == str(path)
    assert np.array_equal(copied.data, original.data)

    # The receiver must see the same file: gone or changed is a clear error.
    make_scan(3, 3, 100).to_h5sam(path)
    with pytest.raises(RuntimeError, match="no longer holds the 6 signals"):
        pickle.loads(state)
    os.remove(path)
    with pytest.raises(RuntimeError, match="part.h5sam"):
        pickle.loads(state)


def test_scan_pickles_to_another_process(tmp_path):
    scan = labeled_scan()
    (tmp_path / "scan.pickle").write_bytes(pickle.dumps(scan))
    code = ("import pickle, sys; s = pickle.load(open(sys.argv[1], 'rb'));"
            "print(s.header.cellid, int(s.data.astype(int).sum()), *s.starts.tolist())")
    result = subprocess.run([sys.executable, "-c", code, str(tmp_path / "scan.pickle")],
                            capture_output=True, text=True, check=True)
    assert result.stdout.split() == ["c-7", str(int(scan.data.astype(int).sum())), "0", "1", "-1", "3", "4", "5"]


# Pickles made by an earlier build, kept as bytes: they must load, and an
# equal object must pickle to the same bytes (the state's layout is fixed).
PICKLED_HEADER = (
    "gAJjX2tvcnZhbmUKU0FNSGVhZGVyCnEAKYFxAShLAUsDSwJLZEdAWQAAAAAAAErv////R0A5AAAAAAAAiIlYBAAAAGVjaG9xAlgC"
    "AAAAaW5xA1gDAAAAdGhycQRYBQAAAGPDqWxscQVLBH1xBihYAQAAAGFxB0c/+AAAAAAAAFgBAAAAZ3EIWAUAAABbMSwyXXEJWAEA"
    "AABtcQqIWAEAAABzcQtYAwAAAHR4dHEMWAEAAAB6cQ1K/f///3V0cQ5iLg==")
# The same header since JSON texts are a kind of their own: its extras carry
# the keys of the JSON texts beside their stored forms.
PICKLED_HEADER_TYPED_EXTRAS = (
    "gAJjX2tvcnZhbmUKU0FNSGVhZGVyCnEAKYFxAShLAUsDSwJLZEdAWQAAAAAAAErv////R0A5AAAAAAAAiIlYBAAAAGVjaG9xAlgC"
    "AAAAaW5xA1gDAAAAdGhycQRYBQAAAGPDqWxscQVLBH1xBihYAQAAAGFxB0c/+AAAAAAAAFgBAAAAZ3EIWAUAAABbMSwyXXEJWAEA"
    "AABtcQqIWAEAAABzcQtYAwAAAHR4dHEMWAEAAAB6cQ1K/f///3VoCIVxDoZxD3RxEGIu")
PICKLED_DATASET = (
    "gAJjX2tvcnZhbmUKU0FNRGF0YXNldApxACmBcQEoSwFjbnVtcHkuX2NvcmUubXVsdGlhcnJheQpfcmVjb25zdHJ1Y3QKcQJjbnVt"
    "cHkKbmRhcnJheQpxA0sAhXEEY19jb2RlY3MKZW5jb2RlCnEFWAEAAABicQZYBgAAAGxhdGluMXEHhnEIUnEJh3EKUnELKEsBSwRL"
    "AoZxDGNudW1weQpkdHlwZQpxDVgCAAAAZjRxDomIh3EPUnEQKEsDWAEAAAA8cRFOTk5K/////0r/////SwB0cRJiiWgFWCUAAAAA"
    "AAAAAADCgD8AAABAAABAQAAAwoBAAADCoEAAAMOAQAAAw6BAcRNoB4ZxFFJxFXRxFmJLAWgCaANLAIVxF2gJh3EYUnEZKEsBSwSF"
    "cRpoDVgCAAAAaTFxG4mIh3EcUnEdKEsDWAEAAAB8cR5OTk5K/////0r/////SwB0cR9iiWgFWAUAAAAAAQDDv3EgaAeGcSFScSJ0"
    "cSNiXXEkKFgHAAAAaGVhbHRoeXElWAUAAABjcmFja3EmZYdxJ11xKEsCSwKGcSlhXXEqR0AUAAAAAAAAYV1xK0sCYUe/8AAAAAAA"
    "AIloAmgDSwCFcSxoCYdxLVJxLihLAUsESwGGcS9oEIloBVgUAAAAAADCgD8AAMKAPwAAwoA/AADCgD9xMGgHhnExUnEydHEzYk5d"
    "cTQoSwBLAUsCSwNlXXE1iV1xNkdASQAAAAAAAGFdcTdLCmF0cThiLg==")


def same_header(a, b):
    assert a == b and a.extra == b.extra


def pinned_header():
    return k.SAMHeader(3, 2, 100, 100.0, -17, 25.0, interpolated=True, quality=False, mode="echo",
                       transducer_in="in", transducer_through="thr", cellid="c\u00e9ll", downsample_factor=4,
                       extra={"z": -3, "a": 1.5, "m": True, "s": "txt", "g": [1, 2]})


def pinned_dataset():
    scan = k.SAMScan.from_data(np.arange(8, dtype=np.int8).reshape(4, 2), k.SAMHeader(2, 2, 2, 50.0, 10, 5.0),
                               samlabels=k.SAMLabels([0, 1, 0, -1], ["healthy", "crack"]))
    ds = k.SAMDataset([scan], pad_value=-1.0)
    ds.Z = np.ones((4, 1), np.float32)
    return ds


@pytest.mark.parametrize("pinned, now, make, same", [
    (PICKLED_HEADER, PICKLED_HEADER_TYPED_EXTRAS, pinned_header, same_header),
    (PICKLED_HEADER_TYPED_EXTRAS, PICKLED_HEADER_TYPED_EXTRAS, pinned_header, same_header),
    (PICKLED_DATASET, PICKLED_DATASET, pinned_dataset, same_dataset),
], ids=["header", "header-typed-extras", "dataset"])
def test_earlier_pickles_load_and_equal_objects_pickle_alike(pinned, now, make, same):
    same(pickle.loads(base64.b64decode(pinned)), make())
    assert pickle.dumps(make(), protocol=2) == base64.b64decode(now)


@pytest.mark.parametrize("cls, state", [
    (k.SAMHeader, (2,) + (0,) * 14),
    (k.SAMLabels, (1, np.zeros(2, np.int8))),
    (k.SAMScan, (1, 2, 3)),
    (k.SAMDataset, ()),
])
def test_foreign_states_are_refused(cls, state):
    obj = cls.__new__(cls)
    with pytest.raises(ValueError, match=f"{cls.__name__}: unsupported pickle state"):
        obj.__setstate__(state)


def test_reprs_say_what_the_objects_hold(tmp_path):
    h = header()
    assert eval(repr(h), {"SAMHeader": k.SAMHeader}) == h
    assert repr(k.SAMHeader(1, 1, 8, 50.0, 0, 10.0)) == (
        "SAMHeader(scanspline=1, nlines=1, scanlen=8, samplerate=50.0, tzero=0, resolution=10.0)")

    assert repr(k.SAMLabels([0, 1, -1, 1], ["healthy", "crack"])) == (
        "<SAMLabels: 4 signals, names ['healthy', 'crack'], 1 unlabeled>")

    scan = labeled_scan()
    assert repr(scan) == ("<SAMScan: 2 x 3 grid (nlines x cols), 100 samples at 100 MHz from 40 ns, 25 um/pixel, "
                          "labels ['healthy', 'crack'], starts, loaded, path 'somewhere.h5sam'>")
    scan.to_h5sam(tmp_path / "s.h5sam")
    assert ", deferred, path " in repr(k.SAMScan.from_file(tmp_path / "s.h5sam", mmap=True))

    assert repr(dataset()) == ("<SAMDataset: 10 signals x 100 samples (float32) from 2 cubes, "
                               "classes ['healthy', 'crack', 'void'], Z 10 x 3>")
    assert "unsupervised" in repr(k.SAMDataset([make_scan()], unsupervised=True))


def test_every_file_function_takes_path_like_arguments(tmp_path):
    scan = labeled_scan()
    p = tmp_path / "a.h5sam"
    scan.to_h5sam(p)
    k.io.write_h5sam(tmp_path / "b.h5sam", scan.data, scan.header, scan.samlabels, scan.starts)
    same_scan(k.SAMScan(p), k.SAMScan.from_file(str(p)))
    assert np.array_equal(k.SAMScan.from_file(tmp_path / "b.h5sam").data, scan.data)
    loaded = k.SAMScan()
    loaded._load_file(p)
    assert np.array_equal(loaded.data, scan.data)
    assert k.io.read_h5sam(p)[1] == k.SAMScan(str(p)).header

    ds = k.SAMDataset.convert_from_paths([p, str(tmp_path / "b.h5sam")], tmp_path / "c.h5samd")
    k.io.convert_h5sam_to_h5samd([p], output_path=tmp_path / "d.h5samd")
    ds.save(tmp_path / "e.h5samd")
    same_dataset(k.SAMDataset.load(tmp_path / "e.h5samd"), ds)
    same_dataset(k.io.read_h5samd(path=tmp_path / "c.h5samd"), ds)
    assert k.io.read_h5samd(tmp_path / "d.h5samd").num_samples == 6

    class Fspath:  # any os.PathLike, not only pathlib
        def __fspath__(self):
            return str(p)

    assert len(k.SAMScan.from_file(Fspath())) == 6
    # Messages name the path as given; bytes stay refused like every str argument.
    with pytest.raises(RuntimeError, match=r"\(" + str(tmp_path / "missing.h5sam") + r"\)"):
        k.SAMScan.from_file(tmp_path / "missing.h5sam")
    with pytest.raises(TypeError):
        k.SAMScan.from_file(bytes(p))
    assert isinstance(pathlib.Path(p), os.PathLike)
