import json
import os
import pickle
import subprocess
import sys

import h5py
import numpy as np
import pytest

import _korvane as k
import korvane

FIELD_ORDER = [
    "scanspline", "nlines", "interpolated", "scanlen", "samplerate", "tzero", "quality",
    "resolution", "mode", "transducer_in", "transducer_through", "cellid", "downsample_factor",
]


def make_header(**extra_fields):
    args = dict(scanspline=4, nlines=3, scanlen=4, samplerate=100.0, tzero=0, resolution=2.5)
    args.update(extra_fields)
    return k.SAMHeader(**args)


def reference_hash(h):
    """The stable hash written out independently in Python."""
    mask = (1 << 64) - 1

    def fnv(b):
        v = 0xCBF29CE484222325
        for byte in b:
            v = ((v ^ byte) * 0x100000001B3) & mask
        return v

    def combine(seed, x):
        return seed ^ ((x + 0x9E3779B9 + (seed << 6) + (seed >> 2)) & mask)

    def encode(v):
        if isinstance(v, bool):
            return bytes([int(v)])
        if isinstance(v, int):
            return v.to_bytes(8, "little", signed=True)
        if isinstance(v, float):
            return np.float64(v).tobytes()
        return v.encode()

    fields = ["scanspline", "nlines", "scanlen", "samplerate", "tzero", "resolution", "interpolated",
              "quality", "mode", "transducer_in", "transducer_through", "cellid", "downsample_factor"]
    seed = 0
    for name in fields:
        seed = combine(seed, fnv(encode(getattr(h, name))))
    for key, value in sorted(h.to_json().items()):
        if key in fields:
            continue
        seed = combine(seed, fnv(key.encode()))
        seed = combine(seed, fnv(encode(value)))
    return seed


def test_defaults_and_hash():
    h = k.SAMHeader()
    assert (h.scanspline, h.nlines, h.scanlen, h.samplerate, h.tzero, h.resolution) == (0, 0, 0, 0.0, 0, 0.0)
    assert h.interpolated is False and h.quality is True and h.downsample_factor == 1
    assert (h.mode, h.transducer_in, h.transducer_through, h.cellid) == ("", "", "", "")
    assert h.extra == {}
    assert h.__hash__() == 8931516861595751779
    assert hash(h) == 8931516861595751779  # fits in Py_hash_t: no reduction


def test_hash_matches_independent_reference_with_extras():
    h = make_header(mode="echo", cellid="c\u00e9ll", tzero=-17, extra={"z": -3, "a": 1.5, "m": True, "s": "txt"})
    assert h.__hash__() == reference_hash(h)
    assert 0 <= h.__hash__() < 2**64


# Values computed once and kept: hashes may be stored, so no change of the
# header code may move them.
@pytest.mark.parametrize("fields, expected", [
    ({}, 8931516861595751779),
    (dict(scanspline=4, nlines=3, scanlen=4, samplerate=100.0, tzero=0, resolution=2.5), 1344725105411216009),
    (dict(scanspline=3, nlines=2, scanlen=100, samplerate=100.0, tzero=-17, resolution=25.0, interpolated=True,
          quality=False, mode="echo", transducer_in="in", transducer_through="thr", cellid="c\u00e9ll",
          downsample_factor=4, extra={"z": -3, "a": 1.5, "m": True, "s": "txt", "g": [1, 2]}), 51732230187003564),
    (dict(scanspline=1, nlines=1, scanlen=1, samplerate=-0.0, tzero=2**62, resolution=float("inf")),
     15009813651082130480),
])
def test_hash_values_are_fixed(fields, expected):
    assert k.SAMHeader(**fields).__hash__() == expected


def test_builtin_hash_reduces_large_values():
    for i in range(64):
        h = make_header(tzero=i)
        if h.__hash__() >= 2**63:
            assert hash(h) == hash(h.__hash__())
            return
    pytest.fail("no header with a hash above 2**63 found")


def test_constructor_stores_values_and_keywords():
    h = make_header(interpolated=True, quality=False, mode="echo", transducer_in="in", transducer_through="thr",
                    cellid="c1", downsample_factor=4, extra={"gain": 3})
    assert (h.scanspline, h.nlines, h.scanlen, h.samplerate, h.resolution) == (4, 3, 4, 100.0, 2.5)
    assert (h.interpolated, h.quality, h.mode, h.cellid, h.downsample_factor) == (True, False, "echo", "c1", 4)
    assert h.extra == {"gain": 3}


@pytest.mark.parametrize("kwargs", [
    {"interpolated": 1}, {"quality": 0}, {"scanspline": 3.0}, {"mode": b"echo"}, {"tzero": None},
])
def test_wrong_argument_types_raise_type_error(kwargs):
    with pytest.raises(TypeError):
        make_header(**kwargs)


def test_field_list_is_the_constructor_order():
    values = [5, 4, 3, 2.5, -1, 1.5, True, False, "m", "i", "t", "c", 2]
    h = k.SAMHeader(*values)
    assert [getattr(h, name) for name in k.SAMHeader._fields] == values
    assert sorted(k.SAMHeader._fields) == sorted(FIELD_ORDER)


def test_numpy_integer_scalar_is_accepted_for_int():
    assert make_header(scanspline=np.int64(7)).scanspline == 7


@pytest.mark.parametrize("name,value", [("interpolated", 1), ("scanlen", 2.0), ("cellid", 5)])
def test_property_setters_refuse_wrong_types(name, value):
    with pytest.raises(TypeError):
        setattr(k.SAMHeader(), name, value)


def test_extra_round_trip_of_lists_and_dicts():
    h = k.SAMHeader()
    h.extra = {"a": [1, 2], "b": {"y": 1, "x": [True, None]}}
    assert h.extra == {"a": [1, 2], "b": {"y": 1, "x": [True, None]}}
    d = h.to_json()
    assert d["a"] == "[1,2]" and d["b"] == '{"x":[true,null],"y":1}'


def test_extra_getter_returns_independent_dict():
    h = make_header(extra={"a": 1})
    got = h.extra
    got["a"] = 99
    assert h.extra == {"a": 1}


def test_extra_value_kinds():
    h = k.SAMHeader()
    h.extra = {"i": 2**63 - 1, "f": np.float64(2.5), "b": False, "s": "x", "sub": True.__class__(1)}
    assert h.extra == {"i": 2**63 - 1, "f": 2.5, "b": False, "s": "x", "sub": True}
    assert type(h.extra["f"]) is float and type(h.extra["b"]) is bool


@pytest.mark.parametrize("extra,error,message", [
    ({"a": None}, ValueError, "cannot convert value to JSON"),
    ({"a": (1, 2)}, ValueError, "cannot convert value to JSON"),
    ({"a": np.int64(3)}, ValueError, "cannot convert value to JSON"),
    ({"a": b"x"}, ValueError, "cannot convert value to JSON"),
    ({1: 2}, RuntimeError, "bad cast"),
    ([("a", 1)], RuntimeError, "bad cast"),
    ({"a": 2**64}, RuntimeError, "bad cast"),
    ({"a": [{1, 2}]}, TypeError, None),
])
def test_invalid_extra_leaves_map_unchanged(extra, error, message):
    h = make_header(extra={"keep": 1})
    with pytest.raises(error) as info:
        h.extra = extra
    if message is not None:
        assert str(info.value) == message
    assert h.extra == {"keep": 1}
    with pytest.raises(error):
        make_header(extra=extra)


# Texts that look like JSON, and some that are JSON: all stay texts.
LOOKALIKE_TEXTS = ["[draft] needs review", "[1, 2]", "{\"a\": 1}", "[note", "{", "[]"]


def test_extra_none_clears_and_texts_stay_texts():
    h = make_header(extra={"a": 1})
    h.extra = None
    assert h.extra == {}
    h.extra = {f"t{i}": text for i, text in enumerate(LOOKALIKE_TEXTS)}
    assert h.extra == {f"t{i}": text for i, text in enumerate(LOOKALIKE_TEXTS)}
    assert all(type(v) is str for v in h.extra.values())
    assert h.to_json()["t1"] == "[1, 2]"


def test_a_text_and_the_list_it_spells_are_different_values():
    text, listed = make_header(extra={"g": "[1,2]"}), make_header(extra={"g": [1, 2]})
    assert text.extra == {"g": "[1,2]"} and listed.extra == {"g": [1, 2]}
    assert text != listed
    # The kind is not hashed: hashes stored before texts and JSON were told apart stay valid.
    assert text.__hash__() == listed.__hash__()
    assert text.to_json()["g"] == listed.to_json()["g"] == "[1,2]" and text.json_str() == listed.json_str()


def mixed_extra():
    return {"note": "[draft] needs review", "spelled": "[1, 2]", "gates": [10, 60], "meta": {"b": [1], "a": None},
            "n": 3, "cafe": "caf\u00e9"}


def test_pickle_and_repr_keep_texts_and_json_apart():
    h = make_header(extra=mixed_extra())
    back = pickle.loads(pickle.dumps(h))
    assert back == h and back.extra == mixed_extra()
    assert eval(repr(h), {"SAMHeader": k.SAMHeader}) == h
    scan = k.SAMScan.from_data(np.zeros((12, 4), np.int8), h)
    assert pickle.loads(pickle.dumps(scan)).header.extra == mixed_extra()


def old_state(h):
    """A state as pickled before texts and JSON were told apart: the extras as one dict of stored forms."""
    stored = h.to_json()
    return h.__getstate__()[:-1] + ({key: stored[key] for key in h.extra},)


def test_states_pickled_before_the_distinction_still_load():
    h = make_header(extra={"gates": [10, 60], "note": "[draft] needs review", "deep": "[" * 5000 + "]" * 5000})
    restored = k.SAMHeader.__new__(k.SAMHeader)
    restored.__setstate__(old_state(h))
    # As an unmarked file reads: JSON when it parses, a text otherwise, never an error.
    assert restored.extra["gates"] == [10, 60] and restored.extra["note"] == "[draft] needs review"
    assert type(restored.extra["deep"]) is str


def test_to_json_order_and_extra_override():
    h = make_header(mode="echo", extra={"mode": 5, "zz": 1.0})
    d = h.to_json()
    assert list(d)[:13] == FIELD_ORDER
    assert d["mode"] == 5 and list(d).index("mode") == 8
    assert list(d)[13:] == ["zz"]


def test_json_str_is_compact_and_sorted():
    h = make_header(cellid="\u00e9", samplerate=float("nan"))
    text = h.json_str()
    assert str(h) == text
    assert " " not in text
    keys = list(json.loads(text))
    assert keys == sorted(keys) and keys[0] == "cellid" and keys[-1] == "tzero"
    assert "\\u00e9" in text and "NaN" in text


def test_equality_rules():
    assert make_header() == make_header()
    assert make_header(extra={"a": 1}) != make_header(extra={"a": 1.0})
    zero, negzero = make_header(samplerate=0.0), make_header(samplerate=-0.0)
    assert zero == negzero and zero.__hash__() != negzero.__hash__()
    assert make_header(cellid="a") != make_header(cellid="b")
    assert (make_header() == 5) is False and (make_header() != 5) is True
    with pytest.raises(TypeError):
        make_header().__eq__(None)


def test_copy_is_independent():
    h = make_header(extra={"a": 1})
    c = h.copy()
    c.extra = {"b": 2}
    c.scanlen = 99
    assert h.extra == {"a": 1} and h.scanlen == 4 and c != h


@pytest.mark.parametrize("args,expected", [
    ((), [0.0, 40 / 3, 80 / 3, 40.0]),
    ((1, 2), [10.0]),
    ((2, 2), []),
    ((5, -1), []),
])
def test_time_axis(args, expected):
    t = make_header().time(*args)
    assert t.dtype == np.float64 and t.flags.writeable
    np.testing.assert_allclose(t, expected)


def test_time_axis_beyond_scanlen_and_tzero():
    t = make_header(tzero=5).time(0, 10)
    assert len(t) == 10 and t[0] == 5.0
    np.testing.assert_allclose(t[-1], 5.0 + 100.0)
    assert make_header().time(end=2).tolist() == pytest.approx([0.0, 20.0])


# Texts with a bracket first, JSON or nearly: Python's json decides.
BRACKETED = [
    "[1,]", "[1 2]", '{"a":1,}', '{"a" 1}', "[true, false, null]", "[-0.5e-3]", "[1.]", "[.5]", "[-]",
    '["\\u00e9"]', '["\\x"]', '["\\u12"]', "[Infinity, -Infinity, NaN]", "[-NaN]", '{"a": {"b": []}}',
    "[1] x", "[1]  \n", "[] []", '[" unterminated]', "{1: 2}", "[+1]", "[1e]", "[1E+2]", "[tru]", '["a\\/b"]',
    "[\t1\r\n]", '{"k": "caf\u00e9"}', "[0, -0, 10, 01]", "[" * 400 + "]" * 400,
]


def parses(text):
    try:
        json.loads(text)
    except ValueError:
        return False
    return True


def test_unmarked_texts_are_json_exactly_when_json_reads_them():
    stored = {f"t{i}": text for i, text in enumerate(BRACKETED)}
    state = make_header().__getstate__()[:-1] + (stored,)
    restored = k.SAMHeader.__new__(k.SAMHeader)
    restored.__setstate__(state)
    for key, text in stored.items():
        value = restored.extra[key]
        assert (value == json.loads(text)) if parses(text) else (value == text), text


# ---------------------------------------------------------------- header texts in files

def write_scan(path, extra):
    k.SAMScan.from_data(np.zeros((12, 4), np.int8), make_header(extra=extra)).to_h5sam(str(path))


HEADER_READERS = {
    "from_file": lambda p: k.SAMScan.from_file(str(p)).header,
    "from_file-mmap": lambda p: k.SAMScan.from_file(str(p), mmap=True).header,
    "io.read_h5sam": lambda p: k.io.read_h5sam(str(p))[1],
    "pickled-deferred-scan": lambda p: pickle.loads(pickle.dumps(k.SAMScan.from_file(str(p), mmap=True))).header,
}


@pytest.mark.parametrize("read", HEADER_READERS.values(), ids=HEADER_READERS)
def test_files_keep_texts_and_json_apart(tmp_path, read):
    path = tmp_path / "kinds.h5sam"
    write_scan(path, mixed_extra())
    assert read(path).extra == mixed_extra()
    with h5py.File(path, "r") as f:
        # h5py and older readers see one text per entry; the root lists which are JSON.
        attrs = f["header"].attrs
        assert (attrs["gates"], attrs["spelled"], attrs["note"]) == ("[10,60]", "[1, 2]", "[draft] needs review")
        assert sorted(f.attrs["header_json_keys"]) == ["gates", "meta"]


def test_a_file_without_json_keeps_an_empty_list(tmp_path):
    path = tmp_path / "plain.h5sam"
    write_scan(path, {"spelled": "[1, 2]"})
    with h5py.File(path, "r") as f:
        assert f.attrs["header_json_keys"].shape == (0,)
    assert k.SAMScan.from_file(str(path)).header.extra == {"spelled": "[1, 2]"}


DEEP = "[" * 5000 + "]" * 5000


@pytest.mark.parametrize("stored, expected", [
    ("[10,60]", [10, 60]),
    ('{"b": [1], "a": null}', {"b": [1], "a": None}),
    (" [1]", " [1]"),  # JSON only when it begins with a bracket
    ("[NaN, Infinity, -1e5]", None),
    ("[draft] needs review", "[draft] needs review"),
    ("[1, 2", "[1, 2"),
    ("[01]", "[01]"),
    ('["tab\there"]', '["tab\there"]'),
    ("{'a': 1}", "{'a': 1}"),
    (DEEP, DEEP),  # deeper than json.loads can follow
], ids=["list", "dict", "space-first", "non-finite", "note", "unclosed", "leading-zero", "raw-control", "quotes",
        "deep"])
def test_files_written_before_the_list_read_json_only_when_it_parses(tmp_path, stored, expected):
    path = tmp_path / "old.h5sam"
    write_scan(path, {})
    with h5py.File(path, "r+") as f:
        del f.attrs["header_json_keys"]
        f["header"].attrs["x"] = stored
    got = k.SAMScan.from_file(str(path)).header.extra["x"]
    if expected is None:
        assert json.dumps(got) == json.dumps(json.loads(stored))
    else:
        assert got == expected and type(got) is type(expected)


def test_a_listed_key_that_holds_no_json_stays_a_text(tmp_path):
    path = tmp_path / "edited.h5sam"
    write_scan(path, {"gates": [1, 2]})
    with h5py.File(path, "r+") as f:
        f["header"].attrs["gates"] = "[edited by hand"
    assert k.SAMScan.from_file(str(path)).header.extra == {"gates": "[edited by hand"}


def test_info_and_xarray_show_texts_that_look_like_json(tmp_path):
    path = tmp_path / "kinds.h5sam"
    write_scan(path, mixed_extra())
    info = run_korvane("info", path)
    assert info.returncode == 0, info.stderr
    assert json.dumps(mixed_extra(), sort_keys=True) in info.stdout
    xr = pytest.importorskip("xarray")
    with xr.open_dataset(path, engine="korvane") as ds:
        assert {key: ds.attrs[key] for key in mixed_extra()} == mixed_extra()


def run_korvane(*args):
    search = os.pathsep.join([os.path.dirname(os.path.abspath(k.__file__)),
                              os.path.dirname(os.path.dirname(os.path.abspath(korvane.__file__)))])
    return subprocess.run([sys.executable, "-m", "korvane", *map(str, args)], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=search), timeout=120)


# Latin-1 texts as other tools store them: declared UTF-8 or ASCII, variable or fixed length.
LATIN1_STORAGE = {
    "variable-utf8": lambda b: dict(data=b, dtype=h5py.string_dtype("utf-8")),
    "variable-ascii": lambda b: dict(data=b, dtype=h5py.string_dtype("ascii")),
    "fixed-ascii": lambda b: dict(data=np.bytes_(b)),
}


@pytest.mark.parametrize("storage", LATIN1_STORAGE.values(), ids=LATIN1_STORAGE)
def test_latin1_header_texts_read_as_latin1_everywhere(tmp_path, storage):
    path = tmp_path / "latin1.h5sam"
    write_scan(path, {})
    with h5py.File(path, "r+") as f:
        attrs = f["header"].attrs
        attrs.create("cellid", **storage(b"Caf\xe9 7"))
        attrs.create("note", **storage(b"r\xe9sum\xe9 \xb5m"))
        attrs.create("utf8", **storage("d\u00e9j\u00e0".encode()))  # UTF-8 stays UTF-8
    expected = {"note": "r\u00e9sum\u00e9 \u00b5m", "utf8": "d\u00e9j\u00e0"}
    scan = k.SAMScan.from_file(str(path), mmap=True)
    assert scan.header.cellid == "Caf\u00e9 7" and scan.header.extra == expected
    assert json.loads(str(scan.header))["note"] == expected["note"]
    assert pickle.loads(pickle.dumps(scan)).header == scan.header
    assert k.io.read_h5sam(str(path))[1] == scan.header
    assert run_korvane("check", path).returncode == 0
    pytest.importorskip("xarray")
    assert scan.to_xarray().attrs["cellid"] == "Caf\u00e9 7"
    assert scan.to_xarray().attrs["note"] == expected["note"]
