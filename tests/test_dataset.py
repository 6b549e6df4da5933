import h5py
import numpy as np
import pytest

import _korvane as k
from samples import make_scan, raises_exactly

UNSUPERVISED = "This dataset is unsupervised. Labels are not available."


@pytest.fixture
def scans():
    """A (2, 3) cube of scanlen 100 and a (2, 2) cube of scanlen 80, both labeled."""
    return [make_scan(2, 3, 100, [0, 1, 1, 0, -1, 1], ["healthy", "crack"]),
            make_scan(2, 2, 80, [0, 1, 2, 1], ["Healthy", "void", "Crack"], seed=1, resolution=25.0)]


@pytest.fixture
def ds(scans):
    return k.SAMDataset(scans, pad_value=-1.5)


def numpy_pool(scans, pad):
    maxlen = max(s.scanlen for s in scans)
    blocks = [np.pad(s.data.astype(np.float32), ((0, 0), (0, maxlen - s.scanlen)), constant_values=pad)
              for s in scans]
    return np.concatenate(blocks)


# ---------------------------------------------------------------- construction

def test_construction_pools_and_pads(scans, ds):
    np.testing.assert_array_equal(ds.X, numpy_pool(scans, -1.5))
    assert ds.X.dtype == np.float32 and ds.X.flags.c_contiguous and ds.X.flags.writeable
    assert (ds.num_samples, ds.maxlen) == (10, 100)
    np.testing.assert_array_equal(ds.X[6:, 80:], -1.5)
    assert ds.cube_shapes == [(2, 3), (2, 2)]
    assert ds.cube_resolutions == [10.0, 25.0]
    assert ds.scanlens == [100, 80]
    assert ds.pad_value == -1.5 and not ds.unsupervised
    assert ds.train_indices.tolist() == list(range(10)) and ds.train_indices.dtype == np.int64
    assert ds.test_indices.tolist() == [] and ds.test_indices.dtype == np.int64
    assert ds.shuffled is False
    assert ds.Z is None and ds.V is None and ds.num_features is None


def test_samples_are_not_scaled_and_pad_is_float32():
    scan = make_scan(1, 2, 4)
    scan.data[:] = [[-128, 127, 0, -1], [1, 2, 3, 4]]
    ds = k.SAMDataset([scan], 0.1)
    assert ds.X[0].tolist() == [-128.0, 127.0, 0.0, -1.0]
    assert ds.pad_value == float(np.float32(0.1)) != 0.1


def test_labels_are_merged_by_name(scans, ds):
    expected = k.merge_labels([scans[0].samlabels, scans[1].samlabels])
    np.testing.assert_array_equal(ds.labels.labels, expected.labels)
    assert ds.dataset_label_names == expected.label_names == ["healthy", "crack", "void"]
    assert ds.labels.labels.tolist() == [0, 1, 1, 0, -1, 1, 0, 2, 1, 2]


def test_single_scan_labels_are_a_copy(scans):
    ds = k.SAMDataset(scans[:1])
    assert ds.labels.labels.tolist() == scans[0].labels.tolist()
    ds.labels.labels[0] = 1
    assert scans[0].labels[0] == 0


@pytest.mark.parametrize("unsupervised, expect_unsupervised", [(None, True), (True, True)])
def test_an_unlabeled_cube_makes_the_pool_unsupervised(scans, unsupervised, expect_unsupervised):
    blank = make_scan(2, 2, 80)  # all -1
    ds = k.SAMDataset([scans[0], blank], unsupervised=unsupervised)
    assert ds.unsupervised is expect_unsupervised and ds.labels is None


def test_forced_supervision_names_the_unlabeled_cube(scans):
    blank = make_scan(2, 2, 80)
    with pytest.raises(ValueError, match=r"^Cube 1 is unlabeled but dataset is supervised\. Either set "
                                         r"unsupervised=true or ensure all cubes have labels\.$"):
        k.SAMDataset([scans[0], blank], unsupervised=False)
    assert not k.SAMDataset(scans, unsupervised=False).unsupervised
    assert k.SAMDataset(scans, unsupervised=True).labels is None


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((), {}, TypeError, None),
    (([],), {}, ValueError, r"^SAMDataset must be initialized with at least one SAMHandler\.$"),
    (([k.SAMScan()],), {}, ValueError, r"^Labels array cannot be empty\.$"),
    (([k.SAMScan()],), {"unsupervised": True}, ValueError, r"^Labels array cannot be empty\.$"),
    (([None],), {}, TypeError, None),
    ((5,), {}, TypeError, None),
    (([],), {"unsupervised": 1}, TypeError, None),
    (([],), {"pad_value": "0"}, TypeError, None),
])
def test_construction_errors(args, kwargs, error, message):
    with raises_exactly(error, message):
        k.SAMDataset(*args, **kwargs)


def test_empty_pool_note_names_the_class():
    # The message keeps its established words; the note names today's class.
    with pytest.raises(ValueError) as caught:
        k.SAMDataset([])
    assert caught.value.__notes__ == ["scans=[]: a dataset pools at least one SAMScan"]


def test_deferred_scans_are_loaded(scans, tmp_file):
    path = tmp_file("a.h5sam")
    scans[0].to_h5sam(path)
    lazy = k.SAMScan.from_file(path, mmap=True)
    assert not lazy.loaded
    ds = k.SAMDataset([lazy, scans[1]])
    assert lazy.loaded
    np.testing.assert_array_equal(ds.X[:6], scans[0].data)


def test_cube_that_disagrees_with_itself_is_refused(scans):
    scans[1].header = k.SAMHeader(3, 2, 80, 100.0, 0, 25.0)
    with raises_exactly(ValueError, r"^Cube 1: data mismatch with header\.$"):
        k.SAMDataset(scans)
    scans[1].header = k.SAMHeader(2, 2, 80, 100.0, 0, 25.0)
    scans[1].samlabels = k.SAMLabels([0, 1], ["healthy", "void"])
    # Labels travel with their rows also into an unsupervised pool (the conversion stores them).
    for unsupervised in (None, True):
        with pytest.raises(ValueError, match=r"^Cube 1 has 2 labels for 4 signals\.$"):
            k.SAMDataset(scans, unsupervised=unsupervised)


def test_dataset_keeps_no_reference_to_the_scans(scans, ds):
    before = ds.X.copy()
    scans[0].data[:] = 5
    scans[0].samlabels.labels[:] = 0
    np.testing.assert_array_equal(ds.X, before)
    assert ds.labels.labels[1] == 1


# ---------------------------------------------------------------- provenance

def test_spatial_records():
    ds = k.SAMDataset([make_scan(2, 3, 4, resolution=10.0), make_scan(1, 2, 4, resolution=2.5)])
    sp = ds.spatial
    assert isinstance(sp, np.recarray) and sp.dtype.names == ("idx", "x", "y")
    assert (sp.idx.dtype, sp.x.dtype, sp.y.dtype) == (np.int32, np.float32, np.float32)
    assert sp.idx.tolist() == [0] * 6 + [1] * 2
    expected_x = np.float32([0, 0.01, 0.02, 0, 0.01, 0.02, 0, 0.0025])
    expected_y = np.float32([0, 0, 0, 0.01, 0.01, 0.01, 0, 0])
    np.testing.assert_array_equal(sp.x, expected_x)
    np.testing.assert_array_equal(sp.y, expected_y)
    ids = ds.handler_ids
    assert ids.dtype == np.int32 and ids.tolist() == sp.idx.tolist()


def test_cube_counts():
    ds = k.SAMDataset([make_scan(2, 3, 4), make_scan(2, 2, 4), make_scan(3, 3, 4)])
    assert ds.cube_counts == {0: 6, 1: 4, 2: 9}


def test_member_order():
    order = ["__init__", "load", "save", "copy", "X", "labels", "Z", "V", "unsupervised", "pad_value", "num_samples",
             "num_features", "maxlen", "num_classes", "cube_shapes", "cube_resolutions", "scanlens", "train_indices",
             "test_indices", "shuffled", "spatial", "dataset_label_names", "handler_ids", "cube_counts",
             "convert_from_paths", "_preprocess", "get_cube_X", "get_cube_Z", "get_cube_V", "get_cube_labels",
             "class_distribution", "to_binary", "to_one_hot", "_relabel"]
    assert [name for name in k.SAMDataset.__dict__ if name in order] == order


# ---------------------------------------------------------------- views, copies, setters

def test_x_and_labels_are_live(ds):
    ds.X[0, 0] = 42.0
    assert ds.X[0, 0] == 42.0 and ds.get_cube_X(0)[0, 0, 0] == 42.0
    ds.labels.labels[0] = 1
    assert ds.get_cube_labels(0)[0, 0] == 1
    labels = ds.labels
    del ds
    assert len(labels.labels) == 10  # the reference keeps the dataset alive


def test_copy_is_deep(ds):
    ds.Z = np.ones((10, 3), np.float32)
    ds.train_indices = [1, 2]
    ds.shuffled = True
    other = ds.copy()
    other.Z[0, 0] = 7.0
    other.X[0, 0] = 7.0
    other.labels.labels[0] = 1
    assert ds.Z[0, 0] == 1.0 and ds.X[0, 0] != 7.0 and ds.labels.labels[0] == 0
    assert other.train_indices.tolist() == [1, 2] and other.shuffled is True
    assert other.cube_shapes == ds.cube_shapes and other.pad_value == ds.pad_value


@pytest.mark.parametrize("name", ["Z", "V"])
def test_feature_matrices(ds, name):
    value = np.arange(80, dtype=np.float32).reshape(10, 8)
    value.flags.writeable = False
    setattr(ds, name, value)
    stored = getattr(ds, name)
    np.testing.assert_array_equal(stored, value)
    stored[0, 0] = -1.0  # a view of the stored copy
    assert getattr(ds, name)[0, 0] == -1.0 and value[0, 0] == 0.0
    if name == "Z":
        assert ds.num_features == 8
    setattr(ds, name, np.zeros((3, 2)))  # other dtypes are converted, any shape is taken
    assert getattr(ds, name).dtype == np.float32 and getattr(ds, name).shape == (3, 2)
    setattr(ds, name, None)
    assert getattr(ds, name) is None and ds.num_features is None


def test_view_survives_replacement(ds):
    ds.Z = np.ones((10, 2), np.float32)
    view = ds.Z
    ds.Z = None
    assert view.sum() == 20.0


def test_split_indices_are_copies(ds):
    got = ds.train_indices
    got[0] = 5
    assert ds.train_indices[0] == 0
    ds.train_indices = [3, 1]
    assert ds.train_indices.tolist() == [3, 1]
    ds.test_indices = np.array([[9, 8], [7, 6]], dtype=np.int64)
    assert ds.test_indices.tolist() == [9, 8, 7, 6]
    ds.shuffled = True
    assert ds.shuffled is True
    with pytest.raises(TypeError):
        ds.shuffled = 1


# ---------------------------------------------------------------- per-cube slices

def test_cube_slices(scans, ds):
    first = ds.get_cube_X(0)
    assert first.shape == (2, 3, 100) and first.dtype == np.float32
    second = ds.get_cube_X(1)
    np.testing.assert_array_equal(second.reshape(4, 100), ds.X[6:])
    np.testing.assert_array_equal(second[1, 0, :80], scans[1].scan(1, 0))
    labels = ds.get_cube_labels(1)
    assert labels.dtype == np.int8 and labels.tolist() == [[0, 2], [1, 2]]
    ds.Z = np.arange(30, dtype=np.float32).reshape(10, 3)
    np.testing.assert_array_equal(ds.get_cube_Z(1), np.arange(18, 30, dtype=np.float32).reshape(2, 2, 3))
    ds.V = np.arange(10, dtype=np.float32).reshape(10, 1)
    assert ds.get_cube_V(0).shape == (2, 3, 1)
    first[0, 0, 0] = 1000.0
    assert ds.X[0, 0] != 1000.0


@pytest.mark.parametrize("call, error, message", [
    (lambda d: d.get_cube_X(-1), IndexError, r"^cube index out of range$"),
    (lambda d: d.get_cube_X(2), IndexError, r"^cube index out of range$"),
    (lambda d: d.get_cube_labels(2), IndexError, r"^cube index out of range$"),
    (lambda d: d.get_cube_Z(0), RuntimeError, r"^Z has not been built yet\.$"),
    (lambda d: d.get_cube_Z(99), RuntimeError, r"^Z has not been built yet\.$"),
    (lambda d: d.get_cube_V(0), RuntimeError, r"^V has not been set\.$"),
    (lambda d: d.get_cube_X(idx=0), TypeError, None),
    (lambda d: d.get_cube_X(2**31), TypeError, None),
])
def test_cube_slice_errors(ds, call, error, message):
    with raises_exactly(error, message):
        call(ds)


def test_cube_slices_never_read_past_short_matrices(ds):
    ds.Z = np.zeros((7, 2), np.float32)  # the second cube needs rows 6..9
    assert ds.get_cube_Z(0).shape == (2, 3, 2)
    with pytest.raises(IndexError, match=r"^Cube 1 covers rows 6 to 10 \(exclusive\) but Z has 7\.$"):
        ds.get_cube_Z(1)
    ds.V = np.zeros((0, 0), np.float32)
    with pytest.raises(IndexError, match="but V has 0"):
        ds.get_cube_V(0)


# ---------------------------------------------------------------- label accessors

def test_label_accessors_forward(scans, ds):
    assert ds.num_classes == ds.labels.num_classes == 3
    assert ds.class_distribution() == ds.labels.class_distribution()
    np.testing.assert_array_equal(ds.to_binary("crack"), ds.labels.to_binary(1))
    np.testing.assert_array_equal(ds.to_binary(positive_label=1), ds.labels.to_binary("crack"))
    np.testing.assert_array_equal(ds.to_one_hot(), ds.labels.to_one_hot())
    assert ds.to_one_hot().shape == (10, 3)


def test_relabel_changes_the_live_labels(ds):
    live = ds.labels
    ds._relabel({"void": "crack"})
    assert live.labels.tolist() == [0, 1, 1, 0, -1, 1, 0, 1, 1, 1]
    assert ds.dataset_label_names == ["healthy", "crack"]
    with pytest.raises(IndexError, match=r"^Label name not found: nosuchname"):
        ds._relabel({"nosuchname": 0})
    with pytest.raises(RuntimeError, match=r"^bad cast$"):
        ds._relabel({1.5: 0})
    with pytest.raises(TypeError):
        ds._relabel([(1, 0)])
    with pytest.raises(TypeError):
        ds._relabel(mapping={})


@pytest.mark.parametrize("call", [
    lambda d: d.num_classes, lambda d: d.dataset_label_names, lambda d: d.class_distribution(),
    lambda d: d.to_binary(1), lambda d: d.to_one_hot(), lambda d: d._relabel({1: 0}),
    lambda d: d.get_cube_labels(0),
])
def test_label_accessors_need_labels(scans, call):
    ds = k.SAMDataset(scans, unsupervised=True)
    with pytest.raises(RuntimeError, match=f"^{UNSUPERVISED}$"):
        call(ds)


def test_argument_types_are_checked_before_labels(scans):
    ds = k.SAMDataset(scans, unsupervised=True)
    with pytest.raises(TypeError):
        ds.to_binary(1.5)
    with pytest.raises(RuntimeError, match="^bad cast$"):
        ds._relabel({None: 1})


# ---------------------------------------------------------------- files that disagree with themselves

@pytest.fixture
def odd_dataset():
    """A dataset whose parts disagree, as a pickle can carry it (loading refuses such a file)."""
    def make(X, cube_shapes, cube_resolutions, labels=None, unsupervised=0):
        names = ["healthy", "crack"]
        state = (1, X, None if labels is None else (1, np.asarray(labels, np.int8), names),
                 [tuple(map(int, s)) for s in cube_shapes], list(cube_resolutions), [X.shape[1]] * len(cube_shapes),
                 0.0, bool(unsupervised), None, None, list(range(len(X))), [], False)
        ds = k.SAMDataset.__new__(k.SAMDataset)
        ds.__setstate__(state)
        return ds
    return make


def test_the_unsupervised_flag_follows_the_labels(odd_dataset):
    # A pool loaded from a file without labels pickled its flag as supervised: it restores unsupervised.
    ds = odd_dataset(X=np.zeros((4, 2), np.float32), cube_shapes=[[2, 2]], cube_resolutions=[1.0], unsupervised=False)
    assert ds.unsupervised and ds.labels is None and ds.__getstate__()[7] is True
    with pytest.raises(RuntimeError, match=f"^{UNSUPERVISED}$"):
        ds.num_classes
    with pytest.raises(ValueError, match=r"^SAMDataset: unsupported pickle state \(unsupervised, yet with labels\)$"):
        odd_dataset(X=np.zeros((4, 2), np.float32), labels=[0, 1, 1, 0], cube_shapes=[[2, 2]], cube_resolutions=[1.0],
                    unsupervised=True)


def test_shapes_that_overrun_x_are_caught(odd_dataset):
    ds = odd_dataset(X=np.zeros((5, 4), np.float32), labels=np.zeros(3, np.int8), cube_shapes=[[1, 4], [1, 2]],
                  cube_resolutions=[1.0, 1.0], unsupervised=np.uint8(0))
    assert ds.get_cube_X(0).shape == (1, 4, 4)
    with pytest.raises(IndexError, match="^Cube 1 covers rows 4 to 6"):
        ds.get_cube_X(1)
    with pytest.raises(IndexError, match="but the label set has 3"):
        ds.get_cube_labels(0)


def test_negative_shapes_are_refused(odd_dataset):
    ds = odd_dataset(X=np.zeros((4, 4), np.float32), cube_shapes=[[2, 2], [-1, 3]], cube_resolutions=[1.0, 1.0])
    assert ds.get_cube_X(0).shape == (2, 2, 4)
    for call in (lambda: ds.get_cube_X(1), lambda: ds.spatial, lambda: ds.handler_ids):
        with pytest.raises(ValueError, match=r"^Cube 1 has a negative shape \(-1, 3\)\.$"):
            call()
    assert ds.cube_counts == {0: 4, 1: -3}


def test_cube_counts_wrap_like_int32(odd_dataset):
    ds = odd_dataset(X=np.zeros((0, 4), np.float32), cube_shapes=np.array([[70000, 70000]], np.int32),
                  cube_resolutions=[1.0])
    assert ds.cube_counts == {0: int(np.int64(70000 * 70000).astype(np.int32))}


# ---------------------------------------------------------------- preprocessing

P = k.preprocessing


@pytest.mark.parametrize("strategy, kwargs, reference", [
    ("lp", {"cutoff": 5e6, "fs": 1e8}, lambda x: P.lp(x, 5e6, 1e8)),
    ("bp", {"cutoff_low": 1e6, "cutoff_high": 2e7, "fs": 1e8}, lambda x: P.bp(x, 1e6, 2e7, 1e8)),
    ("gate", {"start": 10, "end": 60}, lambda x: P.gate(x, 10, 60)),
    ("savgol", {"window_length": 7, "polyorder": 3}, lambda x: P.savgol(x, 7, 3)),
    ("medfilt", {"kernel_size": 5}, lambda x: P.medfilt(x, 5)),
    ("normalize", {"mode": "zscore"}, lambda x: P.normalize(x, "zscore")),
    ("normalize", {}, lambda x: P.normalize(x, "minmax")),
    ("detrend", {"cutoff": -1.0}, P.detrend),
    ("envelope", {}, P.envelope),
    ("moving_average", {"window": 9}, lambda x: P.moving_average(x, 9)),
])
def test_preprocess_replaces_x_with_the_primitive(ds, strategy, kwargs, reference):
    expected = reference(ds.X)
    ds.Z = np.ones((10, 2), np.float32)
    labels_before = ds.labels.labels.copy()
    ds._preprocess(strategy, **kwargs)
    np.testing.assert_array_equal(ds.X, expected)
    assert ds.Z.sum() == 20.0 and np.array_equal(ds.labels.labels, labels_before)
    assert ds.scanlens == [100, 80] and ds.pad_value == -1.5


def test_lp_strategy_matches_scipy(ds):
    scipy_signal = pytest.importorskip("scipy.signal")
    b, a = scipy_signal.butter(3, 5e6 / 5e7)
    expected = scipy_signal.lfilter(b, a, ds.X.astype(np.float64), axis=1)
    ds._preprocess("lp", cutoff=5e6, fs=1e8)
    np.testing.assert_allclose(ds.X, expected, rtol=1e-4, atol=1e-3)


def test_gate_strategy_shortens_rows(ds):
    ds._preprocess("gate", start=10, end=60)
    assert ds.maxlen == 50 and ds.scanlens == [100, 80]
    assert ds.get_cube_X(1).shape == (2, 2, 50)


@pytest.mark.parametrize("strategy, kwargs, error, message", [
    ("lp", {}, ValueError, r"^'cutoff' and 'fs' are required for 'lp'\.$"),
    ("lp", {"cutoff": float("nan"), "fs": 1e8}, ValueError, r"^'cutoff' and 'fs' are required for 'lp'\.$"),
    ("bp", {"cutoff_low": 1e6, "fs": 1e8}, ValueError,
     r"^'cutoff_low', 'cutoff_high' and 'fs' are required for 'bp'\.$"),
    ("LP", {"cutoff": 5e6, "fs": 1e8}, ValueError, r"^Unknown preprocess strategy: LP$"),
    ("medfilt", {"kernel_size": 4}, ValueError, r"^kernel_size must be odd$"),
    ("lp", {"cutoff": 6e7, "fs": 1e8}, ValueError, None),
    ("gate", {"start": -1}, TypeError, None),
])
def test_failed_preprocess_leaves_x_alone(ds, strategy, kwargs, error, message):
    before = ds.X.copy()
    with raises_exactly(error, message):
        ds._preprocess(strategy, **kwargs)
    np.testing.assert_array_equal(ds.X, before)


def test_old_view_keeps_its_values(ds):
    view = ds.X
    before = view.copy()
    ds._preprocess("normalize", mode="max")
    np.testing.assert_array_equal(view, before)
    assert not np.array_equal(ds.X, before)


@pytest.mark.parametrize("indices", [{"a": 1}, [0.5], "abc"])
def test_split_indices_of_another_kind_are_a_type_error(scans, indices):
    ds = k.SAMDataset(scans)
    with pytest.raises(TypeError, match="^row indices must be a list of int or an int64 array$"):
        ds.train_indices = indices
