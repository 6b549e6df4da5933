import json

import numpy as np
import pytest

import _korvane as k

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


def test_extra_none_clears_and_bracket_string_parses_on_read():
    h = make_header(extra={"a": 1})
    h.extra = None
    assert h.extra == {}
    h.extra = {"note": "[note"}
    assert h.to_json()["note"] == "[note"
    with pytest.raises(json.JSONDecodeError):
        h.extra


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
