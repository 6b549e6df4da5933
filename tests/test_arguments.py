"""Arguments that cannot mean what they would be stored as are refused before anything changes."""

import copy
import fractions
import os
import re

import numpy as np
import pytest

import _korvane as k
from samples import raises_exactly


def small_scan():
    data = np.arange(24, dtype=np.int8).reshape(6, 4)
    return k.SAMScan.from_data(data, k.SAMHeader(3, 2, 4, 100.0, 0, 10.0), samlabels=k.SAMLabels([0, 1, 0, 1, 0, -1]))


# ---------------------------------------------------------------- arrays stored as int8

def from_data(column, tmp_path):
    return k.SAMScan.from_data(column.reshape(3, 1), k.SAMHeader(3, 1, 1, 1.0, 0, 1.0)).data.ravel()


def write_h5sam(column, tmp_path):
    path = str(tmp_path / "a.h5sam")
    k.io.write_h5sam(path, column.reshape(3, 1), k.SAMHeader(3, 1, 1, 1.0, 0, 1.0), k.SAMLabels([0, 0, 0]))
    return k.io.read_h5sam(path)[0].ravel()


def set_labels(values):
    def entry(column, tmp_path):
        scan = small_scan()
        before = scan.labels.copy()
        try:
            scan.set_labels(values(column), ["healthy", "a", "b"])
        except Exception:
            np.testing.assert_array_equal(scan.labels, before)
            raise
        return scan.labels[:3]
    return entry


set_labels_array = set_labels(lambda column: np.concatenate([column, np.zeros(3, column.dtype)]))
set_labels_list = set_labels(lambda column: column.tolist() + [0, 0, 0])
set_labels_list.__name__ = "set_labels_list"
set_labels_array.__name__ = "set_labels_array"

ENTRY_POINTS = {from_data: "data", write_h5sam: "data", set_labels_array: "labels", set_labels_list: "labels"}


@pytest.mark.parametrize("entry", list(ENTRY_POINTS), ids=lambda e: e.__name__)
@pytest.mark.parametrize("column, bad", [
    (np.array([1000, -1000, 2], np.int16), "1000"),
    (np.array([1, 2, 300.0]), "300.0"),
    (np.array([1.5, 1, 2]), "1.5"),
    (np.array([1, np.nan, 2]), "nan"),
    (np.array([1, -np.inf, 2], np.float32), "-inf"),
    (np.array([2**64 - 1, 1, 2], np.uint64), "18446744073709551615"),
    (np.array([1, 2, -129]), "-129"),
], ids=["int16", "float above", "fraction", "nan", "inf", "uint64", "int64 below"])
def test_values_that_int8_cannot_hold_are_refused(tmp_path, entry, column, bad):
    if entry is set_labels_list:  # NumPy picks the dtype of a list, and may not keep the value exactly
        dtype, bad = np.asarray(column.tolist() + [0, 0, 0]).dtype, ".+"
    else:
        dtype = column.dtype
    pattern = rf"^{ENTRY_POINTS[entry]}: value {bad} \(dtype {dtype}\) is not an integer in the int8 range -128\.\.127$"
    with pytest.raises(ValueError, match=pattern):
        entry(column, tmp_path)
    assert not os.path.exists(tmp_path / "a.h5sam")


@pytest.mark.parametrize("entry", list(ENTRY_POINTS), ids=lambda e: e.__name__)
@pytest.mark.parametrize("dtype", [np.int64, np.float32, np.bool_, np.uint16, np.int8])
def test_values_that_fit_are_stored_exactly(tmp_path, entry, dtype):
    # The extremes of int8 as samples; valid label values (-1, 0 and named classes) as labels.
    values = [-128, 0, 127] if ENTRY_POINTS[entry] == "data" else [-1, 0, 2]
    if dtype in (np.bool_, np.uint16):
        values = [1, 0, 1]
    column = np.array(values).astype(dtype)
    np.testing.assert_array_equal(entry(column, tmp_path), column.astype(np.int8))


@pytest.mark.parametrize("value, message", [
    (np.zeros((3, 1), complex), r"^data must hold integers, not values of dtype complex128$"),
    (np.array([["a"], ["b"], ["c"]]), r"^data must hold integers, not values of dtype <U1$"),
    (np.zeros(3, np.int8), r"^data must be a 2-D array, not 1-D$"),
])
def test_data_of_another_kind_is_a_type_error(value, message):
    with pytest.raises(TypeError, match=message):
        k.SAMScan.from_data(value, k.SAMHeader(3, 1, 1, 1.0, 0, 1.0))


@pytest.mark.parametrize("dtype", [np.int8, np.int64])
def test_a_grid_of_signals_is_taken_line_by_line(dtype):
    # (nlines, scanspline, scanlen) samples and (nlines, scanspline) labels, as lab code holds them.
    header = k.SAMHeader(3, 2, 4, 1.0, 0, 1.0)
    grid = np.arange(24).reshape(2, 3, 4).astype(dtype)
    labels = np.array([[0, 1, 1], [-1, 0, 1]], dtype=dtype)
    scan = k.SAMScan.from_data(grid, header)
    np.testing.assert_array_equal(scan.data, grid.reshape(6, 4))
    assert scan.scan(1, 2).tolist() == grid[1, 2].tolist()
    np.testing.assert_array_equal(k.SAMScan.handler_from_data(grid.tolist(), header).data, scan.data)
    scan.set_labels(labels, ["healthy", "void"])
    assert scan.labels.tolist() == labels.ravel().tolist()


@pytest.mark.parametrize("call, message", [
    (lambda h: k.SAMScan.from_data(np.zeros((3, 2, 4), np.int8), h),
     r"^data: a grid of shape \(3, 2, 4\) holds 3 x 2 signals, the header's nlines x scanspline is 2 x 3$"),
    (lambda h: k.SAMScan.from_data(np.zeros((2, 3, 5), np.int8), h), r"^Data mismatch with header\.\n"),
    (lambda h: k.SAMScan.from_data(np.zeros((6, 4), np.int8), h).set_labels(np.zeros((3, 2)), ["healthy"]),
     r"^labels: a grid of shape \(3, 2\) holds 3 x 2 signals, the header's nlines x scanspline is 2 x 3$"),
])
def test_a_grid_that_disagrees_with_the_header_is_a_value_error(call, message):
    with pytest.raises(ValueError, match=message):
        call(k.SAMHeader(3, 2, 4, 1.0, 0, 1.0))


def test_where_a_grid_cannot_be_taken_the_message_says_how_to_reshape(tmp_path):
    header = k.SAMHeader(3, 2, 4, 1.0, 0, 1.0)
    with pytest.raises(TypeError, match=r"^data must be a 2-D array, not 3-D: reshape to \(nlines \* cols, scanlen\)$"):
        k.io.write_h5sam(str(tmp_path / "g.h5sam"), np.zeros((2, 3, 4), np.int8), header, k.SAMLabels())
    with pytest.raises(TypeError, match=r"^data must be a 2-D array, not 4-D$"):
        k.SAMScan.from_data(np.zeros((2, 3, 4, 1), np.int8), header)


def test_int8_input_is_still_read_as_it_is():
    data = np.arange(12, dtype=np.int8).reshape(3, 4)
    header = k.SAMHeader(3, 1, 4, 1.0, 0, 1.0)
    for view in (data, data[:, ::-1], np.asfortranarray(data)):
        view.flags.writeable = False
        np.testing.assert_array_equal(k.SAMScan.from_data(view, header).data, view)


# ---------------------------------------------------------------- integer parameters

def integer_calls():
    scan = small_scan()
    labels = k.SAMLabels([0, 1, 2, 3], ["healthy", "a", "b", "c"])
    header = k.SAMHeader()
    ds = k.SAMDataset([small_scan()])
    x = np.zeros((2, 8), np.float32)
    return {
        "SAMHeader(scanspline)": lambda v: k.SAMHeader(v, 1, 1, 1.0, 0, 1.0),
        "header.nlines = v": lambda v: setattr(header, "nlines", v),
        "header.time(start)": lambda v: header.time(v),
        "SAMLabels([v])": lambda v: k.SAMLabels([0, v]),
        "labels[v]": lambda v: labels[v],
        "label_name_val": lambda v: labels.label_name_val(v),
        "_mask": lambda v: labels._mask(v),
        "to_binary": lambda v: labels.to_binary(v),
        "take": lambda v: labels.take([v]),
        "create_unlabeled": lambda v: k.SAMLabels.create_unlabeled(v),
        "scan[v]": lambda v: scan[v],
        "scan.scan(v)": lambda v: scan.scan(v),
        "scan[(v, 0)]": lambda v: scan[(v - 2, 0)],
        "scan.time(v)": lambda v: scan.time(v),
        "read_signals(v)": lambda v: scan.read_signals(v),
        "read_signals((v, 0))": lambda v: scan.read_signals((v - 2, 0)),
        "read_signals([v])": lambda v: scan.read_signals([v]),
        "label_name": lambda v: labels.label_name(v),
        "scan.starts = [v]": lambda v: setattr(scan, "starts", [v] * 6),
        "_rotated": lambda v: scan._rotated(v * 30),
        "_downsampled": lambda v: scan._downsampled(v, "mean"),
        "_zgate_copy(length)": lambda v: scan._zgate_copy(0.5, v),
        "_rectangle_select": lambda v: scan._rectangle_select(0, v - 2, 0, 1),
        "psd(nperseg)": lambda v: scan.psd(v + 1, v),
        "get_cube_X": lambda v: ds.get_cube_X(v - 3),
        "train_indices = [v]": lambda v: setattr(ds, "train_indices", [v]),
        "_preprocess(window)": lambda v: ds._preprocess("moving_average", window=v),
        "medfilt(kernel_size)": lambda v: k.preprocessing.medfilt(x, v),
        "gate(start)": lambda v: k.preprocessing.gate(x, v),
        "time_index(num)": lambda v: k.utils.time_index(0.0, 1.0, v),
    }


@pytest.mark.parametrize("name", list(integer_calls()))
def test_integer_parameters_take_ints_and_numpy_integers(name):
    call = integer_calls()[name]
    for value in (3, np.int64(3), np.int32(3), np.uint8(3)):
        call(value)


INT_OR_STR = {"_mask", "to_binary"}  # a str is their other overload


@pytest.mark.parametrize("name", list(integer_calls()))
@pytest.mark.parametrize("value", ["3", 3.0, np.float64(3.0), np.float32(3.0), fractions.Fraction(3), b"3"],
                         ids=["str", "float", "np.float64", "np.float32", "Fraction", "bytes"])
def test_integer_parameters_refuse_everything_else(name, value):
    if name in INT_OR_STR and isinstance(value, str):
        return
    with pytest.raises(TypeError):
        integer_calls()[name](value)


# Calls bound directly keep the binding library's own TypeError for an
# argument that matches no signature, the int included ("incompatible
# function arguments", then the signatures and the types given).
LIBRARY_TEXT = {"SAMHeader(scanspline)", "header.nlines = v", "header.time(start)", "SAMLabels([v])", "labels[v]",
                "label_name_val", "_mask", "to_binary", "take", "create_unlabeled", "scan[v]", "scan.scan(v)",
                "get_cube_X", "time_index(num)", "scan[(v, 0)]", "scan.time(v)", "label_name",
                "read_signals(v)", "read_signals((v, 0))", "read_signals([v])"}


@pytest.mark.parametrize("name", list(integer_calls()))
@pytest.mark.parametrize("value", [2**64 + 5, -(2**64) - 5], ids=["above", "below"])
def test_an_int_out_of_every_range_is_a_type_error(name, value):
    # Beyond every 64-bit type: no match (TypeError). The operations that
    # name their parameters name the range too.
    with pytest.raises(TypeError) as caught:
        integer_calls()[name](value)
    text = str(caught.value)
    if name in LIBRARY_TEXT:
        assert "(): incompatible function arguments. The following argument types are supported:\n" in text, text
    else:
        assert re.search(r"\S is out of range \(allowed: -?\d+ to \d+\)$", text), text


def range_calls():
    scan = small_scan()
    ds = k.SAMDataset([small_scan()])
    x = np.zeros((2, 8), np.float32)
    u64, i64 = "0 to 18446744073709551615", "-9223372036854775808 to 9223372036854775807"
    # call, the whole message: the function and parameter, the value given, the range
    return scan, {
        "zgate length": (lambda: scan.zgate(0.5, 99999999999999999999),
                         rf"zgate\(\): length 99999999999999999999 is out of range \(allowed: {i64}\)"),
        "medfilt negative": (lambda: k.preprocessing.medfilt(x, -3),
                             rf"medfilt\(\): kernel_size -3 is out of range \(allowed: {u64}\)"),
        "welch optional": (lambda: k.utils.welch(x, noverlap=-1),
                           rf"welch\(\): noverlap -1 is out of range \(allowed: {u64}\)"),
        "crop": (lambda: scan.crop(0, 2**63, 0, 1),
                 rf"crop\(\): line_end 9223372036854775808 is out of range \(allowed: {i64}\)"),
        "preprocess keyword": (lambda: ds.preprocess("moving_average", window=-2),
                               rf"preprocess\(\): window -2 is out of range \(allowed: {u64}\)"),
        "starts item": (lambda: setattr(scan, "starts", [2**40] * 6),
                        r"starts: int 1099511627776 is out of range \(allowed: -2147483648 to 2147483647\)"),
        "train_indices item": (lambda: setattr(ds, "train_indices", [0, 2**70]),
                               rf"row indices: int 1180591620717411303424 is out of range \(allowed: {i64}\)"),
    }


@pytest.mark.parametrize("name", list(range_calls()[1]))
def test_an_int_out_of_range_names_the_range(name):
    scan, calls = range_calls()
    data, header = scan.data.copy(), copy.copy(scan.header)
    call, message = calls[name]
    with raises_exactly(TypeError, f"^{message}$"):
        call()
    np.testing.assert_array_equal(scan.data, data)
    assert scan.header == header and scan.starts is None


def test_refused_integer_changes_nothing():
    header = k.SAMHeader(3, 2, 4, 100.0, 0, 10.0)
    with pytest.raises(TypeError):
        header.scanspline = np.float32(7.9)
    assert header.scanspline == 3


def test_dict_items_are_converted_by_the_same_rule():
    with pytest.raises(RuntimeError, match="^bad cast$"):
        k.SAMLabels.from_dict({"labels": [0, "1"]})
    assert k.SAMLabels.from_dict({"labels": [0, np.int64(1)]}).labels.tolist() == [0, 1]


# ---------------------------------------------------------------- names that mean nothing

def name_calls():
    scan = small_scan()
    ds = k.SAMDataset([small_scan()])
    x = np.ones((2, 8), np.float32)
    return scan, ds, {
        "_downsample": (lambda: scan._downsample(2, "meen"), ValueError, "^Invalid mode"),
        "_downsampled": (lambda: scan._downsampled(2, "meen"), ValueError, "^Invalid mode"),
        "image": (lambda: scan.image("absmaxx"), ValueError, "^Unsupported image type: absmaxx$"),
        "_mirror": (lambda: scan._mirror("z"), ValueError, "^orientation must be 'x' or 'y'$"),
        "normalize": (lambda: k.preprocessing.normalize(x, "z-score"), ValueError,
                      "^Unknown normalization mode: z-score$"),
        "_preprocess normalize": (lambda: ds._preprocess("normalize", mode="Max"), ValueError,
                                  "^Unknown normalization mode: Max$"),
        "_preprocess": (lambda: ds._preprocess("moving-average"), ValueError,
                        "^Unknown preprocess strategy: moving-average$"),
        "to_binary": (lambda: scan.samlabels.to_binary("voids"), KeyError, "Label name not found: voids"),
        "relabel": (lambda: scan.samlabels.relabel({"voids": 1}), KeyError, "Label name not found: voids"),
        "moving_average": (lambda: k.preprocessing.moving_average(x, 0), ValueError,
                           "^moving_average: window must be at least 1$"),
        "_preprocess window": (lambda: ds._preprocess("moving_average", window=0), ValueError,
                               "^moving_average: window must be at least 1$"),
        "medfilt": (lambda: k.preprocessing.medfilt(x, 0), ValueError, "^kernel_size must be odd$"),
        "savgol": (lambda: k.preprocessing.savgol(x, 0, 0), ValueError, "^polyorder must be less than window_length"),
        "_zgate_copy": (lambda: scan._zgate_copy(0.5, 0), ValueError, "^Length must be a positive integer"),
        "psd": (lambda: scan.psd(0, 0), ValueError, "^welch_psd: invalid nperseg/noverlap$"),
    }


@pytest.mark.parametrize("name", list(name_calls()[2]))
def test_unknown_names_and_empty_windows_are_errors(name):
    scan, ds, calls = name_calls()
    data, labels, X = scan.data.copy(), scan.labels.copy(), ds.X.copy()
    call, error, message = calls[name]
    with raises_exactly(error, message):
        call()
    np.testing.assert_array_equal(scan.data, data)
    np.testing.assert_array_equal(scan.labels, labels)
    np.testing.assert_array_equal(ds.X, X)


# ---------------------------------------------------------------- wrong types and keywords

def signature_names(function):
    """The parameter names of a bound function's signature, in order."""
    (signature, *_), = function.__nb_signature__
    return re.findall(r"(?:\(|, )(\w+): ", signature)


def mistake_calls():
    scan = small_scan()
    ds = k.SAMDataset([small_scan()])
    x = np.zeros((2, 8), np.float32)
    # call, the message's pattern: the argument, the type or value received, and what is allowed
    return scan, ds, {
        "crop float": (lambda: scan.crop(1.5, 2, 0, 1), r"^crop\(\): line_start must be int, not float \(1\.5\)$"),
        "crop str": (lambda: scan.crop(0, "2", 0, 1), r"^crop\(\): line_end must be int, not str \('2'\)$"),
        "crop np.float64": (lambda: scan.crop(0, 2, np.float64(0.0), 1),
                            r"^crop\(\): col_start must be int, not numpy.float64 \(np.float64\(0.0\)\)$"),
        "_rectangle_select_ip": (lambda: scan._rectangle_select_ip(0, 2, 0, None),
                                 r"^_rectangle_select_ip\(\): col_end must be int, not NoneType \(None\)$"),
        "zgate keyword": (lambda: scan.zgate(thresh=0.3),
                          r"^zgate\(\) got an unexpected keyword argument 'thresh' "
                          r"\(its keywords: threshold, length, offset, inplace\)$"),
        "zgate threshold": (lambda: scan.zgate("0.3"), r"^zgate\(\): threshold must be float, not str \('0.3'\)$"),
        "_zgate_ip missing": (lambda: scan._zgate_ip(0.3), r"^_zgate_ip\(\) missing required argument 'length'$"),
        "downsample factor": (lambda: scan.downsample(2.0), r"^downsample\(\): factor must be int, not float \(2\.0\)$"),
        "_downsampled mode": (lambda: scan._downsampled(2, 3), r"^_downsampled\(\): mode must be str, not int \(3\)$"),
        "rotate": (lambda: scan.rotate(90.0, inplace=True), r"^rotate\(\): degrees must be int, not float \(90\.0\)$"),
        "mirror keyword": (lambda: scan.mirror(axis="x"),
                           r"^mirror\(\) got an unexpected keyword argument 'axis' \(its keywords: orientation, inplace\)$"),
        "time_window": (lambda: scan.time_window(0.0, [1.0]), r"^time_window\(\): end_time must be float, not list"),
        "psd": (lambda: scan.psd(nperseg=2.5), r"^psd\(\): nperseg must be int, not float \(2\.5\)$"),
        "stft keyword": (lambda: scan.stft(window=4),
                         r"^stft\(\) got an unexpected keyword argument 'window' \(its keywords: nperseg, noverlap\)$"),
        "cscan": (lambda: scan.cscan(mode=1), r"^cscan\(\): mode must be str, not int \(1\)$"),
        "preprocess keyword": (lambda: ds.preprocess("lp", cutof=1e6),
                               r"^preprocess\(\) got an unexpected keyword argument 'cutof' \(its keywords: "
                               + re.escape(", ".join(signature_names(k.SAMDataset.preprocess))) + r"\)$"),
        "preprocess strategy keyword": (lambda: ds.preprocess("savgol", cutoff=1e6),
                                        r"^preprocess\(\): 'savgol' takes no keyword 'cutoff' "
                                        r"\(its keywords: window_length, polyorder\)$"),
        "preprocess window": (lambda: ds.preprocess("moving_average", window=2.5),
                              r"^preprocess\(\): window must be int or None, not float \(2\.5\)$"),
        "_preprocess": (lambda: ds._preprocess("savgol", window_length=7.0),
                        r"^_preprocess\(\): window_length must be int, not float \(7\.0\)$"),
        "savgol": (lambda: k.preprocessing.savgol(x, 5, 2.0), r"^savgol\(\): polyorder must be int, not float \(2\.0\)$"),
        "normalize keyword": (lambda: k.preprocessing.normalize(x, kind="max"),
                              r"^normalize\(\) got an unexpected keyword argument 'kind' \(its keywords: mode\)$"),
        "welch": (lambda: k.utils.welch(x, nperseg=4.0),
                  r"^welch\(\): nperseg must be int, not float \(4\.0\)$"),
        "welch noverlap": (lambda: k.utils.welch(x, noverlap="2"),
                           r"^welch\(\): noverlap must be int or None, not str \('2'\)$"),
        "long value": (lambda: scan.crop(0, 2, 0, "x" * 100), r"^crop\(\): col_end must be int, not str \('x{36}\.\.\.\)$"),
    }


@pytest.mark.parametrize("name", list(mistake_calls()[2]))
def test_wrong_types_and_keywords_are_named(name):
    scan, ds, calls = mistake_calls()
    data, X = scan.data.copy(), ds.X.copy()
    call, message = calls[name]
    with raises_exactly(TypeError, message):
        call()
    np.testing.assert_array_equal(scan.data, data)
    np.testing.assert_array_equal(ds.X, X)


def test_defaults_and_conversions_still_apply():
    scan = small_scan()
    assert scan.crop(np.int64(0), 2, 0, True).shape == (2, 1)  # bool and NumPy integers are integers
    assert scan.zgate(1, 2).scanlen == 2                      # an int where a float goes
    assert scan._zgate_copy(length=2).scanlen == 2
    assert scan.downsample(2, mode="mean").scanlen == 2
