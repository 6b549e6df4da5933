import collections
import contextlib
import gc
import io

import numpy as np
import pytest

import _korvane as k

WARNING = ("Warning: label_names provided but label 0 name is not 'healthy'. "
           "Changing first label name to 'healthy'.\n")


def L(values, names=()):
    return k.SAMLabels(list(values), list(names))


def state(labels):
    return labels.labels.tolist(), labels.label_names


# ---------------------------------------------------------------- construction

def test_warning_goes_to_process_stdout_not_sys_stdout(capfd):
    python_stdout = io.StringIO()
    with contextlib.redirect_stdout(python_stdout):
        labels = L([0, 1, -1], ["normal", "crack"])
    assert python_stdout.getvalue() == ""
    assert capfd.readouterr().out == WARNING
    assert labels.label_names == ["healthy", "crack"]


def test_first_name_differing_only_in_case_is_kept_silently(capfd):
    labels = L([0, 1, -1], ["Healthy", "crack"])
    assert capfd.readouterr().out == ""
    assert labels.label_names == ["Healthy", "crack"]
    with pytest.raises(ValueError, match="^First label name must be 'healthy' if label names are provided.$"):
        labels.verify_integrity()


def test_empty_and_default_construction():
    with pytest.raises(ValueError, match=r"^Labels array cannot be empty\.$"):
        k.SAMLabels([])
    empty = k.SAMLabels()
    assert len(empty) == 0 and empty.label_names == [] and empty.labels.shape == (0,)
    assert not empty.is_labeled() and empty.unique_labels == [] and empty.num_classes == 0


@pytest.mark.parametrize("values", [
    (0, 5, -1),
    np.array([0, 5, -1], dtype=np.int8),
    np.array([0, 5, -1], dtype=np.int16),
    np.array([0, 5, -1], dtype=np.int64),
    np.array([0, 5, 255], dtype=np.uint8)[[0, 1]],
    np.array([0, 9, 5, 9, -1], dtype=np.int32)[::2],
    np.array([-1, 5, 0], dtype=np.int64)[::-1],
    np.array([0, 5, -1], dtype=">i2"),  # non-native byte order
])
def test_values_from_sequences_and_integer_arrays(values):
    labels = k.SAMLabels(values, label_names=["healthy"])
    expected = [int(v) for v in values]
    assert labels.labels.dtype == np.int8 and labels.labels.tolist() == expected


@pytest.mark.parametrize("values", [
    [0, 128], [-129], np.array([0, 300]), np.array([200], dtype=np.uint8), np.array([2**63], dtype=np.uint64),
    np.array([0.0, 1.0]), "01", b"\x00\x01", np.zeros((2, 2), dtype=np.int8), [0, None], {0, 1},
])
def test_values_outside_int8_or_not_integers_raise_type_error(values):
    with pytest.raises(TypeError):
        k.SAMLabels(values)


def test_label_names_must_be_strings():
    with pytest.raises(TypeError):
        k.SAMLabels([0], [b"healthy"])
    with pytest.raises(TypeError):
        k.SAMLabels([0], "healthy")


def test_create_unlabeled():
    labels = k.SAMLabels.create_unlabeled(4)
    labels.verify_integrity()
    assert state(labels) == ([-1] * 4, ["healthy"])
    assert not labels.is_labeled() and labels.num_classes == 0
    assert len(k.SAMLabels.create_unlabeled(num_signals=np.uint64(2))) == 2
    with pytest.raises(ValueError, match=r"^Labels array cannot be empty\.$"):
        k.SAMLabels.create_unlabeled(0)
    with pytest.raises(TypeError):
        k.SAMLabels.create_unlabeled(-1)


# ---------------------------------------------------------------- integrity check

COVER = "Label names list does not cover all label indices."
FIRST = "First label name must be 'healthy' if label names are provided."
BELOW = "Labels array contains invalid values (less than -1)."


@pytest.mark.parametrize("values,names,message", [
    ([0, 3], ["healthy", "a"], COVER),
    ([0, 3], [], None),
    ([0, -2], [], BELOW),
    ([5, -2], ["healthy"], BELOW),  # values are tested before names
    ([-1, -1], ["healthy"], None),
    ([0, 3], ["Healthy"], COVER),  # coverage before the first name
    ([0], ["Healthy", "a", "a"], FIRST),  # first name before duplicates
    ([0, 1, 2], ["healthy", "crack", "Crack"], None),  # duplicates are case-sensitive
    ([0, 1], ["healthy", "a", "b", "a", "b"], "Duplicate label name found: a"),
    ([0], ["healthy", "x", "healthy"], "Duplicate label name found: healthy"),
])
def test_verify_integrity(values, names, message):
    labels = L(values, names)
    if message is None:
        labels.verify_integrity()
    else:
        with pytest.raises(ValueError) as info:
            labels.verify_integrity()
        assert str(info.value) == message


def test_verify_integrity_of_empty_set():
    with pytest.raises(ValueError, match=r"^Labels array empty\.$"):
        k.SAMLabels().verify_integrity()


# ---------------------------------------------------------------- naming and resolution

@pytest.mark.parametrize("value,name", [
    (0, "healthy"), (-1, "unlabeled"), (1, "crack"), (2, "label2"), (127, "label127"), (-2, "N/A"), (-128, "N/A"),
])
def test_label_name_val(value, name):
    assert L([0], ["normal", "crack"]).label_name_val(value) == name


def test_label_name_val_refuses_values_outside_int8():
    with pytest.raises(TypeError):
        L([0]).label_name_val(128)


@pytest.mark.parametrize("name,value", [
    ("", -1), ("HEALTHY", 0), ("Unlabeled", -1),
    ("Label5", 5), ("label 5", 5), ("label\t+5xyz", 5), ("label05", 5), ("LABEL5", 5),
    ("label6", -1), ("label", -1), ("label-5", -1), ("label0", -1), ("label 99999999999", -1), ("labelx5", -1),
    ("lab", -1), ("5", -1),
])
def test_name_to_value_automatic_names(name, value):
    assert L([0, 5, 5]).name_to_value(name) == value


@pytest.mark.parametrize("names,name,value", [
    (["healthy", "crack", "Crack"], "CRACK", 1),  # first match wins
    (["healthy", "unlabeled"], "unlabeled", -1),  # reserved names come first
    (["healthy", "x", "healthy"], "healthy", 0),
    (["healthy", "label2"], "label2", 1),  # registered names before automatic ones
    (["healthy", "\u00c4rger"], "\u00c4rger", 1),
    (["healthy", "\u00c4rger"], "\u00e4rger", -1),  # only ASCII letters ignore case
])
def test_name_to_value_registered_names(names, name, value):
    assert L([0, 1, 2], names).name_to_value(name) == value


def test_names_past_127_name_no_value():
    names = ["healthy"] + [f"n{i}" for i in range(1, 200)]
    labels = L([0, 1], names)
    assert labels.name_to_value("n127") == 127
    assert labels.name_to_value("n128") == -1 and labels.name_to_value("n199") == -1


@pytest.mark.parametrize("name,expected", [
    ("UNLABELED", True), ("Healthy", True), ("CRACK", True), ("label5", False), ("nope", False), ("", False),
])
def test_has_name(name, expected):
    assert L([0, 1, 5], ["healthy", "crack"]).has_name(name) is expected


def test_label_name_by_index():
    labels = L([0, 5, 5])
    assert [labels.label_name(i) for i in range(3)] == ["healthy", "label5", "label5"]
    assert labels.label_name(index=1) == "label5"
    for index in (3, -1):
        with pytest.raises(IndexError, match="^label index out of range$"):
            labels.label_name(index)


# ---------------------------------------------------------------- accessors

def test_indexing_and_iteration():
    labels = L([4, -1, 7])
    assert labels[0] == 4 and labels[-1] == 7 and labels[-3] == 4 and labels[np.int64(1)] == -1
    assert list(labels) == [4, -1, 7]
    for index in (3, -4, 2**62):
        with pytest.raises(IndexError, match="^label index out of range$"):
            labels[index]


@pytest.mark.parametrize("values,unique,classes,largest,labeled", [
    ([3, -1, 0, 3], [0, 3], 2, 3, True),
    ([-1, -1], [], 0, -1, False),
    ([-2, 1, -128], [-128, -2, 1], 1, 1, True),
    ([-128], [-128], 0, -128, True),
])
def test_summaries(values, unique, classes, largest, labeled):
    labels = L(values)
    assert labels.unique_labels == unique
    assert labels.num_classes == classes
    assert labels.max_label() == largest
    assert labels.is_labeled() is labeled


def test_max_label_of_empty_set_raises():
    with pytest.raises(ValueError, match="no values"):
        k.SAMLabels().max_label()


def test_masks_match_numpy():
    values = np.random.default_rng(1).integers(-1, 4, 1000).astype(np.int8)
    labels = k.SAMLabels(values, ["healthy", "crack", "void"])
    expected = {
        "_healthy_mask": values == 0, "_labeled_mask": values != -1, "_unlabeled_mask": values == -1,
    }
    for name, mask in expected.items():
        got = getattr(labels, name)()
        assert got.dtype == np.uint8 and np.array_equal(got, mask.astype(np.uint8))
    assert np.array_equal(labels._mask(2), (values == 2).astype(np.uint8))
    assert np.array_equal(labels._mask("VOID"), (values == 2).astype(np.uint8))
    assert np.array_equal(labels._mask("label3"), (values == 3).astype(np.uint8))
    assert np.array_equal(labels._mask("nothere"), labels._unlabeled_mask())


def test_masks_are_fresh_and_positional():
    labels = L([0, 1])
    mask = labels._mask(1)
    mask[:] = 7
    assert labels._mask(1).tolist() == [0, 1] and labels.labels.tolist() == [0, 1]
    with pytest.raises(TypeError):
        labels._mask(value=1)
    with pytest.raises(TypeError):
        labels._mask(128)


# ---------------------------------------------------------------- the labels view

def test_labels_view_writes_through_without_validation():
    labels = L([0, 1, 2], ["healthy", "a", "b"])
    view = labels.labels
    assert view.flags.writeable and np.shares_memory(view, labels.labels)
    view[1] = -7
    assert labels[1] == -7
    with pytest.raises(ValueError):
        labels.verify_integrity()


def test_labels_view_keeps_label_set_alive():
    view = L([3, 4]).labels
    gc.collect()
    assert view.tolist() == [3, 4]
    view[0] = 9
    assert view.tolist() == [9, 4]


@pytest.mark.parametrize("operation", [
    lambda l: l.clean_labels(),
    lambda l: l.relabel({5: 2}),
])
def test_in_place_operations_rewrite_the_viewed_storage(operation):
    labels = L([0, 5, -1, 5])
    view = labels.labels
    operation(labels)
    assert np.shares_memory(view, labels.labels)
    assert view.tolist() == labels.labels.tolist() == [0, 1, -1, 1]


def test_derived_sets_do_not_share_storage():
    labels = L([0, 1])
    view = labels.labels
    for other in (labels.copy(), labels.take([0, 1]), labels.merge(labels), k.SAMLabels.from_dict(labels.to_dict())):
        other.labels[0] = 5
        assert not np.shares_memory(view, other.labels)
    assert labels.labels.tolist() == [0, 1]


# ---------------------------------------------------------------- clean_labels

@pytest.mark.parametrize("values,names,expected", [
    ([0, 5, 2, -1, 5], ["healthy", "a", "b"], ([0, 2, 1, -1, 2], ["healthy", "b", "label5"])),
    ([-1, -1], ["healthy", "x"], ([-1, -1], ["healthy"])),
    ([3, 3, 7], [], ([1, 1, 2], ["healthy", "label3", "label7"])),
    ([0, 1, 2], ["healthy", "a", "b"], ([0, 1, 2], ["healthy", "a", "b"])),
    ([-2, 3], ["healthy"], ([-2, 1], ["healthy", "label3"])),  # invalid values are not classes
])
def test_clean_labels(values, names, expected):
    labels = L(values, names)
    labels.clean_labels()
    assert state(labels) == expected
    labels.clean_labels()
    assert state(labels) == expected


# ---------------------------------------------------------------- relabel

NAMES = ["healthy", "crack", "delam"]


@pytest.mark.parametrize("mapping,expected", [
    ({1: 2, 2: 1}, ([2, 1], NAMES)),
    ({"crack": "delam"}, ([1, 1], ["healthy", "delam"])),
    ({"crack": "void"}, ([1, 2], ["healthy", "void", "delam"])),
    ({"crack": "unlabeled"}, ([-1, 1], ["healthy", "delam"])),
    ({"Crack": "healthy"}, ([0, 1], ["healthy", "delam"])),
    ({1: 2, 2: 3}, ([1, 2], ["healthy", "delam", "label3"])),  # all replacements at once
    ({"crack": 2, 1: 0}, ([1, 1], ["healthy", "delam"])),  # integer keys first, then names
    ({1: 0, "crack": 2}, ([1, 1], ["healthy", "delam"])),
    ({1: 2, "crack": 1}, ([1, 1], ["healthy", "delam"])),  # target == source records nothing
    ({True: 2}, ([1, 1], ["healthy", "delam"])),  # bool keys are ints
    ({1: "DELAM", 2: "crack"}, ([2, 1], ["healthy", "crack", "DELAM"])),  # names follow their targets
    ({2: "x", "delam": "y"}, ([1, 2], ["healthy", "crack", "y"])),  # a later name for a value wins
    ({}, ([1, 2], NAMES)),
])
def test_relabel(mapping, expected):
    labels = L([1, 2], NAMES)
    labels.relabel(mapping)
    assert state(labels) == expected


@pytest.mark.parametrize("values,names,mapping,expected", [
    ([-1, 1, -1], ["healthy", "a"], {"unlabeled": 0}, ([0, 1, 0], ["healthy", "a"])),
    ([0, 2], [], {2: 5}, ([0, 1], ["healthy", "label5"])),
    ([0, 1], [], {1: "void"}, ([0, 1], ["healthy", "label1"])),
    ([0, 5], [], {"label5": "void"}, ([0, 1], ["healthy", "label5"])),
    ([0, 1], ["healthy", "a"], {1: -1}, ([0, -1], ["healthy"])),
    ([0, 1], ["healthy", "a"], {1: -128}, ([0, -128], ["healthy"])),
])
def test_relabel_more_cases(values, names, mapping, expected):
    labels = L(values, names)
    labels.relabel(mapping)
    assert state(labels) == expected


@pytest.mark.parametrize("mapping,error,message", [
    ({"nothere": 1}, KeyError, "Label name not found: nothere"),
    ({1: 2, "NotHere": 1}, KeyError, "Label name not found: NotHere"),
    ({"label7": 1}, KeyError, "Label name not found: label7"),
    ({300: 1}, ValueError, None),
    ({1: -129}, ValueError, None),
    ({1: 2, 2: 10**30}, ValueError, None),
    ({-(10**30): 1}, ValueError, None),
    ({np.int64(1): 2}, RuntimeError, "bad cast"),
    ({1: np.int8(2)}, RuntimeError, "bad cast"),
    ({1: 2.0}, RuntimeError, "bad cast"),
    ({b"crack": 2}, RuntimeError, "bad cast"),
])
def test_failed_relabel_changes_nothing(mapping, error, message):
    labels = L([1, 2], NAMES)
    view = labels.labels
    with pytest.raises(error) as info:
        labels.relabel(mapping)
    if message is not None:
        assert info.value.args[0] == message
    assert state(labels) == ([1, 2], NAMES) and view.tolist() == [1, 2]


def test_relabel_argument_form():
    labels = L([1, 2], NAMES)
    for call in (lambda: labels.relabel([(1, 2)]), lambda: labels.relabel(mapping={1: 2}),
                 lambda: labels.relabel(None)):
        with pytest.raises(TypeError):
            call()
    labels.relabel(collections.OrderedDict([(1, 2)]))  # dict subclasses are dicts
    assert labels.labels.tolist() == [1, 1]


# ---------------------------------------------------------------- merging

@pytest.mark.parametrize("sets,expected", [
    ([([0, 1], ["healthy", "Crack"]), ([2, 0], ["healthy", "x", "crack"])], ([0, 1, 1, 0], ["healthy", "Crack"])),
    ([([0, 5], []), ([1], ["healthy", "label5"])], ([0, 1, 1], ["healthy", "label5"])),
    ([([3, 1], ["healthy", "a", "b", "c"]), ([2, 1], ["healthy", "C", "y"])],
     ([2, 1, 3, 2], ["healthy", "a", "c", "y"])),
    ([([1, -1], ["healthy", "HEALTHY"]), ([1], ["healthy", "x"])], ([0, -1, 1], ["healthy", "x"])),
    ([([-1], ["healthy", "unused"]), ([-1, -1], [])], ([-1, -1, -1], ["healthy"])),
    ([([1], ["healthy", "a"]), ([2], ["healthy", "b", "c"]), ([1], ["healthy", "C"])],
     ([1, 2, 2], ["healthy", "a", "c"])),
    ([([4], []), ([-3, 4], ["healthy"])], ([1, -3, 1], ["healthy", "label4"])),
])
def test_merge_labels(sets, expected):
    inputs = [L(v, n) for v, n in sets]
    before = [state(x) for x in inputs]
    merged = k.merge_labels(inputs)
    assert state(merged) == expected
    assert [state(x) for x in inputs] == before
    if len(inputs) == 2:
        assert state(inputs[0].merge(inputs[1])) == expected
        assert state(k.merge_labels(instances=tuple(inputs))) == expected


def test_merge_labels_errors():
    one = L([0, 1])
    with pytest.raises(ValueError, match="^At least two SAMLabels instances are required to merge.$"):
        k.merge_labels([one])
    with pytest.raises(ValueError, match=r"^Labels array cannot be empty\.$"):
        k.merge_labels([k.SAMLabels(), k.SAMLabels()])
    assert state(k.merge_labels([k.SAMLabels(), one])) == ([0, 1], ["healthy", "label1"])
    for bad in ([one, [0, 1]], [one, None], one):
        with pytest.raises(TypeError):
            k.merge_labels(bad)
    with pytest.raises(TypeError):
        one.merge(other=one)


def test_merge_beyond_127_classes_is_refused():
    a = L(range(1, 101), ["healthy"] + [f"a{i}" for i in range(1, 101)])
    b = L(range(1, 101), ["healthy"] + [f"b{i}" for i in range(1, 101)])
    with pytest.raises(ValueError, match="127"):
        k.merge_labels([a, b])
    fits = L(range(1, 28), ["healthy"] + [f"b{i}" for i in range(1, 28)])
    assert k.merge_labels([a, fits]).max_label() == 127
    one_more = L(range(1, 29), ["healthy"] + [f"b{i}" for i in range(1, 29)])
    with pytest.raises(ValueError, match="127"):
        k.merge_labels([a, one_more])


# ---------------------------------------------------------------- take and copy

def test_take():
    labels = L([5, 6, 7], ["healthy", "a"])
    assert state(labels.take([2, 0, 2])) == ([7, 5, 7], ["healthy", "a"])
    assert state(labels.take(np.array([1], dtype=np.uint32))) == ([6], ["healthy", "a"])
    with pytest.raises(ValueError, match="^Cannot take an empty index set.$"):
        labels.take([])
    with pytest.raises(IndexError, match="^label index out of range$"):
        labels.take([0, 3])
    for bad in ([-1], [0.0], "0"):
        with pytest.raises(TypeError):
            labels.take(bad)
    with pytest.raises(TypeError):
        labels.take(indices=[0])
    with pytest.raises(IndexError):
        k.SAMLabels().take([0])


def test_copy_is_deep_and_needs_values():
    labels = L([0, 1], ["healthy", "a"])
    copied = labels.copy()
    copied.labels[0] = 3
    copied.relabel({"a": "b"})
    assert state(labels) == ([0, 1], ["healthy", "a"])
    with pytest.raises(ValueError, match=r"^Labels array cannot be empty\.$"):
        k.SAMLabels().copy()


# ---------------------------------------------------------------- derived forms

@pytest.mark.parametrize("positive,expected", [
    (1, [0, 1, 0, -1]), ("unlabeled", [0, 0, 0, 1]), (-1, [0, 0, 0, 1]),
    (0, [1, 0, 0, -1]), ("HEALTHY", [1, 0, 0, -1]), ("Crack", [0, 1, 0, -1]), ("label2", [0, 0, 1, -1]),
    (np.int64(2), [0, 0, 1, -1]), (7, [0, 0, 0, -1]),
])
def test_to_binary(positive, expected):
    binary = L([0, 1, 2, -1], ["healthy", "crack"]).to_binary(positive)
    assert binary.dtype == np.int8 and binary.tolist() == expected


@pytest.mark.parametrize("name", ["nothere", "cracks", "label3", ""])
def test_to_binary_refuses_a_name_no_class_has(name):
    labels = L([0, 1, 2, -1], ["healthy", "crack"])
    with pytest.raises(KeyError, match=f"Label name not found: {name}"):
        labels.to_binary(name)
    ds = k.SAMDataset([k.SAMScan.from_data(np.zeros((4, 2), np.int8), k.SAMHeader(4, 1, 2, 1.0, 0, 1.0),
                                           samlabels=labels)])
    with pytest.raises(IndexError, match=f"^Label name not found: {name}$"):  # as its _relabel
        ds.to_binary(name)


@pytest.mark.parametrize("positive", [128, 1.0, None, b"crack"])
def test_to_binary_refuses_other_types(positive):
    with pytest.raises(TypeError):
        L([0, 1]).to_binary(positive)


@pytest.mark.parametrize("values,expected", [
    ([0, 2, -1], [[1, 0], [0, 0], [0, 0]]),
    ([-1, -1], [[0], [0]]),
    ([1, 0, 1], [[0, 1], [1, 0], [0, 1]]),
    ([-2, 0], [[0], [1]]),
])
def test_to_one_hot_cases(values, expected):
    one_hot = L(values).to_one_hot()
    assert one_hot.dtype == np.float32 and one_hot.tolist() == expected


def test_to_one_hot_matches_numpy_on_compact_labels():
    values = np.random.default_rng(2).integers(-1, 5, 5000).astype(np.int8)
    one_hot = k.SAMLabels(values).to_one_hot()
    expected = np.vstack([np.eye(5, dtype=np.float32), np.zeros((1, 5), np.float32)])[values]
    assert np.array_equal(one_hot, expected)
    assert k.SAMLabels().to_one_hot().shape == (0, 1)


def test_class_distribution():
    got = L([0, 0, 1, -1], ["healthy", "crack"]).class_distribution()
    assert got == {"crack": 1, "healthy": 2, "unlabeled": 1} and list(got) == ["crack", "healthy", "unlabeled"]
    # Equal names: the larger value's count wins.
    assert L([1, 2, 2, 1, 1], ["healthy", "x", "x"]).class_distribution() == {"x": 2}
    assert L([-3, -2, 0]).class_distribution() == {"N/A": 1, "healthy": 1}


def test_class_distribution_matches_counter():
    values = np.random.default_rng(3).integers(-1, 12, 3000).astype(np.int8)
    labels = k.SAMLabels(values, ["healthy", "Zeta", "alpha", "\u00e9t\u00e9"])
    expected = collections.Counter(labels.label_name_val(int(v)) for v in values)
    got = labels.class_distribution()
    assert got == dict(expected)
    assert list(got) == sorted(expected, key=lambda s: s.encode())


def test_dict_form():
    labels = L([0, -1], ["healthy"])
    d = labels.to_dict()
    assert d == {"labels": [0, -1], "label_names": ["healthy"]} and list(d) == ["labels", "label_names"]
    for original in (labels, L([3, 1, -1, -5], ["healthy", "a", "\u00e4"]), L([2])):
        assert state(k.SAMLabels.from_dict(original.to_dict())) == state(original)
    one = k.SAMLabels.from_dict(data={"labels": [0, 1]})
    assert one.label_names == ["healthy"] and one.label_name(1) == "label1"
    assert state(k.SAMLabels.from_dict({"labels": [1], "label_names": []})) == ([1], [])
    assert state(k.SAMLabels.from_dict({"labels": [1], "label_names": ("a", "b")})) == ([1], ["healthy"])


def test_from_dict_replaces_first_name_with_warning(capfd):
    labels = k.SAMLabels.from_dict({"labels": [0, 1], "label_names": ["normal", "x"]})
    assert labels.label_names == ["healthy", "x"]
    assert capfd.readouterr().out == WARNING


@pytest.mark.parametrize("data,error,message", [
    ({"labels": (0, 1)}, ValueError, "Labels array cannot be empty."),
    ({"labels": np.array([0, 1])}, ValueError, "Labels array cannot be empty."),
    ({}, ValueError, "Labels array cannot be empty."),
    ([], RuntimeError, "bad cast"),
    ("labels", RuntimeError, "bad cast"),
    ({"labels": [0, "a"]}, RuntimeError, "bad cast"),
    ({"labels": [0, 300]}, RuntimeError, "bad cast"),
    ({"labels": [0], "label_names": [1]}, RuntimeError, "bad cast"),
    (None, TypeError, None),
])
def test_from_dict_errors(data, error, message):
    with pytest.raises(error) as info:
        k.SAMLabels.from_dict(data)
    if message is not None:
        assert str(info.value) == message


# ---------------------------------------------------------------- Python surface

def test_registration_order():
    names = list(vars(k))
    assert names.index("SAMLabels") == names.index("SAMHeader") + 1
    assert names.index("merge_labels") == names.index("SAMLabels") + 1
    members = list(vars(k.SAMLabels))
    part1 = ["labels", "label_names", "__len__", "__getitem__", "label_name", "label_name_val", "name_to_value",
             "has_name", "is_labeled", "max_label", "num_classes", "unique_labels", "verify_integrity",
             "_healthy_mask", "_labeled_mask", "_unlabeled_mask", "_mask", "create_unlabeled"]
    part2 = ["to_binary", "class_distribution", "to_one_hot", "clean_labels", "relabel", "merge", "copy", "take",
             "to_dict", "from_dict"]
    for group in (part1, part2):
        assert [m for m in members if m in group] == group


def test_constants():
    assert (k.SAMLabels.LABEL_UNLABELED, k.SAMLabels.LABEL_NAME_UNLABELED) == (-1, "unlabeled")
    assert (k.SAMLabels.LABEL_HEALTHY, k.SAMLabels.LABEL_NAME_HEALTHY) == (0, "healthy")
