import os
import pickle

import h5py
import numpy as np
import pytest

import _korvane as k
from samples import make_scan

PATH_MESSAGE = r"^Path must end with \.h5samd$"


@pytest.fixture
def scans():
    return [make_scan(2, 3, 100, [0, 1, 1, 0, -1, 1], ["healthy", "crack"]),
            make_scan(2, 2, 80, [0, 1, 2, 1], ["healthy", "void", "crack"], seed=1, resolution=25.0)]


def read_all(path):
    with h5py.File(path, "r") as f:
        return {name: f[name][()] for name in f}


def assert_same_datasets(ours, theirs):
    assert ours.num_samples == theirs.num_samples
    np.testing.assert_array_equal(ours.X, theirs.X)
    assert ours.cube_shapes == theirs.cube_shapes
    assert ours.cube_resolutions == theirs.cube_resolutions
    assert ours.scanlens == theirs.scanlens
    assert ours.unsupervised == theirs.unsupervised
    if theirs.labels is None:
        assert ours.labels is None
    else:
        np.testing.assert_array_equal(ours.labels.labels, theirs.labels.labels)
        assert ours.labels.label_names == theirs.labels.label_names


# ---------------------------------------------------------------- save and load

def test_round_trip_resets_the_unstored_state(scans, tmp_file):
    ds = k.SAMDataset(scans, pad_value=3.0)
    ds.Z = np.arange(20, dtype=np.float32).reshape(10, 2)
    ds.train_indices, ds.test_indices, ds.shuffled = [1], [2], True
    path = tmp_file("d.h5samd")
    ds.save(path)
    for loaded in (k.SAMDataset.load(path), k.SAMDataset.load(path=path), k.io.read_h5samd(path)):
        assert_same_datasets(loaded, ds)
        np.testing.assert_array_equal(loaded.Z, ds.Z)
        assert loaded.V is None
        assert loaded.pad_value == 0.0 and loaded.shuffled is False
        assert loaded.train_indices.tolist() == list(range(10)) and loaded.test_indices.tolist() == []


def test_layout_seen_by_h5py(scans, tmp_file):
    ds = k.SAMDataset(scans)
    ds.V = np.ones((10, 5), np.float32)
    path = tmp_file("d.h5samd")
    ds.save(path)
    with h5py.File(path, "r") as f:
        assert list(f) == sorted(["X", "labels", "label_names", "cube_shapes", "cube_resolutions", "scanlens",
                                  "unsupervised", "V", "cube_samplerates", "cube_tzeros"])
        assert len(f.attrs) == 0
        for name in ("X", "V"):
            assert f[name].dtype == np.float32 and f[name].chunks == (10, f[name].shape[1])
            assert f[name].compression == "gzip" and f[name].compression_opts == 3
        np.testing.assert_array_equal(f["X"][()], ds.X)
        assert f["labels"].dtype == np.int8 and f["labels"].chunks == (10,) and f["labels"].compression == "gzip"
        np.testing.assert_array_equal(f["labels"][()], ds.labels.labels)
        names = f["label_names"]
        assert names.chunks == (1,) and names.compression == "gzip"
        string_type = names.id.get_type()
        assert string_type.get_size() == 7  # "healthy"
        assert string_type.get_strpad() == h5py.h5t.STR_NULLTERM and string_type.get_cset() == h5py.h5t.CSET_ASCII
        assert names[()].tobytes() == b"healthycrack\0\0void\0\0\0"
        shapes = f["cube_shapes"]
        assert shapes.dtype == np.int32 and shapes.chunks is None and shapes[()].tolist() == [[2, 3], [2, 2]]
        assert f["cube_resolutions"].dtype == np.float64 and f["cube_resolutions"].chunks is None
        assert f["cube_resolutions"][()].tolist() == [10.0, 25.0]
        assert f["scanlens"].dtype == np.int32 and f["scanlens"][()].tolist() == [100, 80]
        flag = f["unsupervised"]
        assert flag.dtype == np.uint8 and flag.shape == () and flag[()] == 0


def test_unsupervised_dataset_writes_unlabeled_values(scans, tmp_file):
    path = tmp_file("u.h5samd")
    k.SAMDataset(scans, unsupervised=True).save(path)
    with h5py.File(path, "r") as f:
        assert f["labels"][()].tolist() == [-1] * 10
        names = f["label_names"]
        assert names.shape == (0,) and names.id.get_type().get_size() == 1 and names.chunks is None
        assert f["unsupervised"][()] == 1
    loaded = k.SAMDataset.load(path)
    assert loaded.unsupervised and loaded.labels is None


@pytest.mark.parametrize("rows, cols, chunk", [(10000, 1000, (262, 1000)), (100, 1000, (100, 1000)),
                                               (2, 262145, (1, 262145)), (3, 262144, (1, 262144))])
def test_chunk_rule(tmp_file, rows, cols, chunk):
    scan = make_scan(rows, 1, cols, data=np.zeros((rows, cols), np.int8))
    path = tmp_file("c.h5samd")
    k.SAMDataset([scan]).save(path)
    with h5py.File(path, "r") as f:
        assert f["X"].chunks == chunk


def test_unrelated_h5py_layouts_read_the_same(scans, tmp_file):
    """Float64 matrices, contiguous storage and variable-length names are converted on reading."""
    ds = k.SAMDataset(scans)
    path = tmp_file("h.h5samd")
    with h5py.File(path, "w") as f:
        f["X"] = ds.X.astype(np.float64)
        f["labels"] = ds.labels.labels.reshape(2, 5)
        f.create_dataset("label_names", data=ds.dataset_label_names, dtype=h5py.string_dtype())
        f["cube_shapes"] = np.array(ds.cube_shapes, np.int64)
        f["cube_resolutions"] = np.array(ds.cube_resolutions, np.float32)
        f["scanlens"] = ds.scanlens
        f["unsupervised"] = np.uint8(0)
    assert_same_datasets(k.SAMDataset.load(path), ds)


@pytest.mark.parametrize("flag, labels, has_labels", [
    (0, [], False),              # a supervised flag without labels: unsupervised, as the missing labels say
    (0, None, False),
    (1, [0, 1, 1, 0], False),
    (None, [0, 1, 1, 0], True),
    (2, [0, 1, 1, 0], False),
])
def test_label_set_presence(tmp_file, flag, labels, has_labels):
    path = tmp_file("l.h5samd")
    with h5py.File(path, "w") as f:
        f["X"] = np.zeros((4, 3), np.float32)
        if labels is not None:
            f["labels"] = np.array(labels, np.int8)
        f["cube_shapes"], f["cube_resolutions"], f["scanlens"] = [[2, 2]], [1.0], [3]
        if flag is not None:
            f["unsupervised"] = np.uint8(flag)
    for ds in (k.SAMDataset.load(path), pickle.loads(pickle.dumps(k.SAMDataset.load(path)))):
        assert (ds.labels is not None) == has_labels and ds.unsupervised == (not has_labels)
        if not has_labels:
            with pytest.raises(RuntimeError, match="^This dataset is unsupervised. Labels are not available.$"):
                ds.num_classes
    assert k.io._read_h5samd_outline(path).unsupervised == (not has_labels)


def test_missing_optional_datasets(tmp_file):
    path = tmp_file("m.h5samd")
    with h5py.File(path, "w") as f:
        f["X"] = np.zeros((6, 7), np.float32)
        f["cube_shapes"] = np.array([[2, 1], [2, 2]], np.int32)
        f["cube_resolutions"] = [1.0, 2.0]
    ds = k.SAMDataset.load(path)
    assert ds.scanlens == [7, 7] and ds.labels is None and ds.unsupervised
    with h5py.File(path, "w"):
        pass
    empty = k.SAMDataset.load(path)
    assert empty.X.shape == (0, 0) and empty.cube_shapes == [] and empty.scanlens == []


@pytest.mark.parametrize("datasets, message", [
    ({"X": np.zeros(4, np.float32)}, r"^expected a 2-D dataset$"),
    ({"Z": np.zeros((2, 2, 2), np.float32)}, r"^expected a 2-D dataset$"),
    ({"V": np.float32(1)}, r"^expected a 2-D dataset$"),
    ({"labels": [0, 1], "label_names": [1, 2]}, r"^expected a string dataset$"),
    ({"cube_shapes": np.zeros(4, np.int32)}, r"^'cube_shapes' dataset must be 2-D$"),
    ({"cube_shapes": np.zeros((2, 3), np.int32)}, r"^'cube_shapes' dataset must have 2 columns"),
    ({"unsupervised": np.zeros(2, np.uint8)}, r"^'unsupervised' dataset must hold exactly one value$"),
    ({"unsupervised": np.zeros(0, np.uint8)}, r"^'unsupervised' dataset must hold exactly one value$"),
    ({"cube_shapes": [[1, 1], [1, 1]], "cube_resolutions": [1.0]},
     r"^'cube_resolutions' dataset must hold one value per 'cube_shapes' row \(1 values for 2 cubes\)$"),
    ({"cube_shapes": [[1, 1]], "cube_resolutions": [1.0], "scanlens": [3, 4]},
     r"^'scanlens' dataset must hold one value per 'cube_shapes' row"),
    ({"cube_shapes": [[1, 1]]}, r"^'cube_resolutions' dataset must hold one value"),
])
def test_malformed_files_are_refused(tmp_file, datasets, message):
    path = tmp_file("bad.h5samd")
    with h5py.File(path, "w") as f:
        for name, value in datasets.items():
            f[name] = value
    with pytest.raises(RuntimeError, match=message):
        k.SAMDataset.load(path)


def test_hdf5_failures_carry_the_context(tmp_file):
    missing = tmp_file("missing.h5samd")
    with pytest.raises(RuntimeError, match=r"^read_h5samd\(" + missing.replace("\\", "\\\\") + r"\): "):
        k.io.read_h5samd(missing)
    path = tmp_file("type.h5samd")
    with h5py.File(path, "w") as f:
        f["X"] = np.array([[b"a", b"b"]])
    with pytest.raises(RuntimeError, match=r"^read_h5samd\("):
        k.SAMDataset.load(path)


@pytest.mark.parametrize("name", ["d.H5SAMD", "d.h5samd.bak", "d.h5sam", ".h5samd", "d", "d.h5samd/."])
def test_path_check(scans, tmp_path, name):
    path = str(tmp_path) + "/" + name
    ds = k.SAMDataset(scans)
    for call in (lambda: ds.save(path), lambda: k.SAMDataset.load(path), lambda: k.io.read_h5samd(path)):
        with pytest.raises(ValueError, match=PATH_MESSAGE):
            call()
    assert not os.path.exists(path)


def test_failed_save_keeps_the_existing_file(scans, tmp_path):
    path = str(tmp_path / "keep.h5samd")
    k.SAMDataset(scans).save(path)
    before = open(path, "rb").read()
    # Rows of length zero cannot be chunked: the library refuses the file.
    empty_rows = make_scan(2, 3, 0, [0, 1, 1, 0, 1, 1], ["healthy", "x"], data=np.zeros((6, 0), np.int8))
    with pytest.raises(RuntimeError, match=r"^write_h5samd\(" + path + r"\): "):
        k.SAMDataset([empty_rows]).save(path)
    assert open(path, "rb").read() == before
    assert os.listdir(tmp_path) == ["keep.h5samd"]
    with pytest.raises(RuntimeError, match=r"^write_h5samd\("):
        k.SAMDataset(scans).save(str(tmp_path / "no" / "such.h5samd"))


def test_save_replaces_an_existing_file(scans, tmp_file):
    path = tmp_file("r.h5samd")
    k.SAMDataset(scans).save(path)
    k.SAMDataset(scans[:1]).save(path)
    assert k.SAMDataset.load(path).num_samples == 6


# ---------------------------------------------------------------- conversion

@pytest.fixture
def scan_files(scans, tmp_path):
    paths = []
    for i, scan in enumerate(scans):
        paths.append(str(tmp_path / f"in{i}.h5sam"))
        scan.to_h5sam(paths[-1])
    return paths


def test_conversion_writes_what_save_writes(tmp_path):
    """Inputs of odd sizes and more than one streamed block in total, so that chunks and blocks straddle
    file boundaries. Every row is distinct but compressible, which keeps the test quick."""
    def rows(count, length, seed):
        r, c = np.ogrid[:count, :length]
        return ((r * 7 + seed * 13 + c // 50) % 256 - 128).astype(np.int8)

    scans = [make_scan(61, 41, 500, np.random.default_rng(i).integers(0, 3, 61 * 41), ["healthy", f"c{i}", "x"],
                       resolution=1.0 + i, data=rows(61 * 41, 500, i)) for i in range(4)]
    scans.append(make_scan(3, 5, 410, [1] * 15, ["healthy", "C1"], seed=9))
    paths = []
    for i, scan in enumerate(scans):
        paths.append(str(tmp_path / f"s{i}.h5sam"))
        scan.to_h5sam(paths[-1])
    saved, converted = str(tmp_path / "saved.h5samd"), str(tmp_path / "converted.h5samd")
    k.SAMDataset(scans, 2.5).save(saved)
    assert k.io.convert_h5sam_to_h5samd(paths, converted, 2.5) is None
    ours, theirs = read_all(converted), read_all(saved)
    assert ours.keys() == theirs.keys()
    for name in ours:
        np.testing.assert_array_equal(ours[name], theirs[name], err_msg=name)
    with h5py.File(converted, "r") as a, h5py.File(saved, "r") as b:
        for name in ("X", "labels", "label_names"):
            assert (a[name].chunks, a[name].compression, a[name].dtype) == \
                   (b[name].chunks, b[name].compression, b[name].dtype)


def test_conversion_pads_to_the_longest_input(tmp_path):
    a, b = make_scan(2, 2, 500, [0, 1, 0, 1], ["healthy", "a"]), make_scan(1, 3, 400, [0, 0, 1], ["healthy", "b"])
    paths = [str(tmp_path / "a.h5sam"), str(tmp_path / "b.h5sam")]
    a.to_h5sam(paths[0])
    b.to_h5sam(paths[1])
    ds = k.SAMDataset.convert_from_paths(paths, str(tmp_path / "o.h5samd"), pad_value=5.0)
    assert ds.X.shape == (7, 500) and ds.scanlens == [500, 400]
    np.testing.assert_array_equal(ds.X[4:, 400:], 5.0)
    np.testing.assert_array_equal(ds.X[4:, :400], b.data)
    assert ds.pad_value == 0.0 and ds.train_indices.tolist() == list(range(7))
    assert ds.labels.label_names == ["healthy", "a", "b"]


def test_conversion_of_an_unlabeled_input(scans, tmp_path):
    scans[1].samlabels = k.SAMLabels([-1] * 4, ["healthy", "void"])
    paths = [str(tmp_path / "a.h5sam"), str(tmp_path / "b.h5sam")]
    for scan, path in zip(scans, paths):
        scan.to_h5sam(path)
    out = str(tmp_path / "o.h5samd")
    ds = k.SAMDataset.convert_from_paths(paths, out)
    assert ds.unsupervised and ds.labels is None
    stored = read_all(out)
    assert stored["unsupervised"] == 1
    assert stored["labels"].tolist() == [0, 1, 1, 0, -1, 1, -1, -1, -1, -1]
    assert stored["label_names"].tolist() == [b"healthy", b"crack"]
    with pytest.raises(ValueError, match=r"^Cube 1 is unlabeled but dataset is supervised\."):
        k.io.convert_h5sam_to_h5samd(paths, str(tmp_path / "never.h5samd"), unsupervised=False)
    assert not os.path.exists(str(tmp_path / "never.h5samd"))


def test_single_input_keeps_its_labels(scans, scan_files, tmp_file):
    out = tmp_file("one.h5samd")
    k.io.convert_h5sam_to_h5samd(scan_files[:1], out)
    stored = read_all(out)
    assert stored["labels"].tolist() == scans[0].labels.tolist()
    assert stored["label_names"].tolist() == [b"healthy", b"crack"]


@pytest.mark.parametrize("inputs, output, message", [
    (["a.h5sam"], "o.h5sam", r"^Output path must end with \.h5samd$"),
    ([], "o.H5SAMD", r"^Output path must end with \.h5samd$"),
    ([], "o.h5samd", r"^At least one input path is required\.$"),
    (["a.h5sam", "b.h5samd"], "o.h5samd", r"^Input path must be a \.h5sam file: b\.h5samd$"),
    (["a.H5SAM"], "o.h5samd", r"^Input path must be a \.h5sam file: a\.H5SAM$"),
])
def test_conversion_path_checks_come_first(tmp_path, monkeypatch, inputs, output, message):
    monkeypatch.chdir(tmp_path)
    with open("o.h5samd", "wb") as f:
        f.write(b"keep")
    with pytest.raises(ValueError, match=message):
        k.io.convert_h5sam_to_h5samd(inputs, output)
    with pytest.raises(ValueError, match=message):
        k.SAMDataset.convert_from_paths(inputs, output)
    assert open("o.h5samd", "rb").read() == b"keep" and sorted(os.listdir()) == ["o.h5samd"]


def test_conversion_failures(scan_files, tmp_path):
    out = str(tmp_path / "o.h5samd")
    missing = str(tmp_path / "missing.h5sam")
    with pytest.raises(RuntimeError, match=r"^read_h5sam\(" + missing + r"\): "):
        k.io.convert_h5sam_to_h5samd([scan_files[0], missing], out)
    with pytest.raises(RuntimeError, match=r"^convert_h5sam_to_h5samd\(" + str(tmp_path) + "/no/o.h5samd\\): "):
        k.io.convert_h5sam_to_h5samd(scan_files, str(tmp_path / "no" / "o.h5samd"))
    with pytest.raises(TypeError):
        k.io.convert_h5sam_to_h5samd(scan_files, out, unsupervised=0)
    with pytest.raises(TypeError):
        k.io.convert_h5sam_to_h5samd(scan_files[0], out)
    assert not os.path.exists(out)


@pytest.mark.parametrize("unsupervised", [False, True])
def test_outline_is_a_read_only_value_that_matches_h5py(tmp_file, scans, unsupervised):
    path = tmp_file("outline.h5samd")
    k.SAMDataset(scans, unsupervised=unsupervised).save(path)
    outline = k.io._read_h5samd_outline(path)
    with h5py.File(path, "r") as f:
        assert outline.shape == f["X"].shape and outline.chunk_rows == f["X"].chunks[0]
        np.testing.assert_array_equal(outline.cube_shapes, f["cube_shapes"][()])
        np.testing.assert_array_equal(outline.cube_resolutions, f["cube_resolutions"][()])
        np.testing.assert_array_equal(outline.scanlens, f["scanlens"][()])
        stored_rates = "cube_samplerates" in f
        if stored_rates:
            np.testing.assert_array_equal(outline.cube_samplerates, f["cube_samplerates"][()])
            np.testing.assert_array_equal(outline.cube_tzeros, f["cube_tzeros"][()])
    assert (outline.cube_samplerates is None) == (outline.cube_tzeros is None) == (not stored_rates)
    loaded = k.SAMDataset.load(path)
    assert outline.unsupervised == loaded.unsupervised == unsupervised
    if unsupervised:
        assert outline.labels is None and outline.label_names == []
    else:
        np.testing.assert_array_equal(outline.labels, loaded.labels.labels)
        assert outline.label_names == loaded.labels.label_names
    assert outline.cube_shapes.dtype == np.int32 and outline.scanlens.dtype == np.int32
    for name in ("shape", "labels", "cube_shapes"):
        with pytest.raises(AttributeError):
            setattr(outline, name, None)
    outline.cube_shapes[0, 0] = 99  # each array is a copy
    assert outline.cube_shapes[0, 0] != 99
