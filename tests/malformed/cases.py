"""Malformed .h5sam and .h5samd files, made with h5py.

Two families: structural variants (an object of the wrong shape, type,
extent or kind, a missing object, a link that leads nowhere), each written
from scratch, and byte-level variants of a few valid files (flipped bytes,
overwritten size fields, truncations) drawn from a seeded generator, so that
a failing case can be made again from its name.
"""

import os
import random

import h5py
import numpy as np

ROWS, COLS, SCANLEN = 2, 3, 40
SIGNALS = ROWS * COLS

HEADER = {"scanspline": COLS, "nlines": ROWS, "scanlen": SCANLEN, "tzero": 0, "downsample_factor": 1,
          "samplerate": 100.0, "resolution": 10.0, "interpolated": 0, "quality": 1,
          "mode": "echo", "transducer_in": "t1", "transducer_through": "", "cellid": "c1"}
INT_FIELDS = ["scanspline", "nlines", "scanlen", "tzero", "downsample_factor"]
FLOAT_FIELDS = ["samplerate", "resolution"]
FLAG_FIELDS = ["interpolated", "quality"]
TEXT_FIELDS = ["mode", "transducer_in", "transducer_through", "cellid"]

VLEN = h5py.string_dtype("utf-8")


def _header_value(name, value):
    if name in INT_FIELDS:
        return np.int64(value)
    if name in FLOAT_FIELDS:
        return np.float64(value)
    if name in FLAG_FIELDS:
        return np.uint8(value)
    return value


def write_h5sam(path, mutate=None, rows=SIGNALS, scanlen=SCANLEN, chunk_rows=None):
    """The layout korvane writes, then mutate(file) before it is closed."""
    rng = np.random.default_rng(0)
    with h5py.File(path, "w") as f:
        header = f.create_group("header")
        for name, value in HEADER.items():
            header.attrs[name] = _header_value(name, value)
        header.attrs.create("operator", "ana", dtype=VLEN)
        data = rng.integers(-128, 128, size=(rows, scanlen), dtype=np.int8)
        f.create_dataset("data", data=data, chunks=(chunk_rows or rows, scanlen), compression="gzip",
                         compression_opts=3)
        f.create_dataset("labels", data=np.array([0, 1, 1, -1, 2, 0][:rows] + [0] * max(0, rows - 6), np.int8))
        f.create_dataset("label_names", data=np.array([b"healthy", b"crack", b"void"], dtype="S7"))
        f.create_dataset("starts", data=np.arange(rows, dtype=np.int32))
        if mutate:
            mutate(f)


def write_h5samd(path, mutate=None, rows=SIGNALS, cols=SCANLEN):
    rng = np.random.default_rng(1)
    with h5py.File(path, "w") as f:
        f.create_dataset("X", data=rng.normal(size=(rows, cols)).astype(np.float32), chunks=(rows, cols),
                         compression="gzip", compression_opts=3)
        f.create_dataset("labels", data=np.array(([0, 1] * rows)[:rows], np.int8))
        f.create_dataset("label_names", data=np.array([b"healthy", b"crack"], dtype="S7"))
        f.create_dataset("cube_shapes", data=np.array([[ROWS, COLS]], np.int32))
        f.create_dataset("cube_resolutions", data=np.array([10.0]))
        f.create_dataset("scanlens", data=np.array([cols], np.int32))
        f.create_dataset("unsupervised", data=np.uint8(0))
        f.create_dataset("Z", data=np.zeros((rows, 3), np.float32))
        if mutate:
            mutate(f)


# ------------------------------------------------------------ structural variants

def _replace(group, name, **kw):
    if name in group:
        del group[name]
    group.create_dataset(name, **kw)


def _set_attr(name, value, dtype=None):
    def mutate(f):
        attrs = f["header"].attrs
        if name in attrs:
            del attrs[name]
        if isinstance(value, h5py.Empty) or dtype is None:
            attrs[name] = value
        else:
            attrs.create(name, value, dtype=dtype)
    return mutate


ATTRIBUTE_VARIANTS = {
    "int_array_1000": (np.arange(1000, dtype=np.int64), None),
    "int_array_3": (np.array([1, 2, 3], np.int32), None),
    "float_array_2x2": (np.ones((2, 2)), None),
    "string_array": (np.array(["a", "bc"], dtype=object), VLEN),
    "fixed_string_array": (np.array([b"ab", b"cd"], dtype="S2"), None),
    "empty": (h5py.Empty("f8"), None),
    "zero_length": (np.zeros(0, np.int64), None),
    "compound": (np.array((1, 2.0), dtype=[("a", "i4"), ("b", "f8")]), None),
    "bool": (np.bool_(True), None),
    "array_type": (np.array([1, 2, 3], np.int16), np.dtype(("i2", (3,)))),
    "text": ("12", None),
    "long_text": ("x" * 70000, None),
    "huge_int": (np.uint64(2**64 - 1), None),
    "negative": (np.int64(-(2**63)), None),
    "nan": (np.float64("nan"), None),
    "inf": (np.float64("inf"), None),
    "bytes_vlen": (b"\xff\xfe", h5py.string_dtype("ascii")),
    "opaque": (np.void(b"\x01\x02\x03\x04"), None),
    "one_element_array": (np.array([7], np.int64), None),
}


def h5sam_structures():
    """(name, mutate) pairs for one .h5sam each."""
    cases = []
    for field in list(HEADER) + ["operator"]:
        for variant, (value, dtype) in ATTRIBUTE_VARIANTS.items():
            cases.append((f"attr-{field}-{variant}", _set_attr(field, value, dtype)))

    def without(name):
        return lambda f: f.__delitem__(name)

    def dataset(name, **kw):
        return lambda f: _replace(f, name, **kw)

    big = 2**40
    cases += [
        ("no-header", without("header")),
        ("header-is-dataset", lambda f: (f.__delitem__("header"), f.create_dataset("header", data=[1]))),
        ("header-empty-group", lambda f: (f.__delitem__("header"), f.create_group("header"))),
        ("no-data", without("data")),
        ("data-is-group", lambda f: (f.__delitem__("data"), f.create_group("data"))),
        ("data-rank0", dataset("data", data=np.int8(3))),
        ("data-rank1", dataset("data", data=np.zeros(SCANLEN, np.int8))),
        ("data-rank3", dataset("data", data=np.zeros((2, 3, 4), np.int8))),
        ("data-float64", dataset("data", data=np.ones((SIGNALS, SCANLEN)))),
        ("data-int64-overflowing", dataset("data", data=np.full((SIGNALS, SCANLEN), 10**12))),
        ("data-uint8", dataset("data", data=np.full((SIGNALS, SCANLEN), 200, np.uint8))),
        ("data-strings", dataset("data", data=np.array([["a"] * SCANLEN] * SIGNALS, dtype=object), dtype=VLEN)),
        ("data-compound", dataset("data", shape=(SIGNALS, SCANLEN), dtype=[("a", "i1"), ("b", "i1")])),
        ("data-bool", dataset("data", data=np.ones((SIGNALS, SCANLEN), bool))),
        ("data-no-rows", dataset("data", shape=(0, SCANLEN), dtype=np.int8)),
        ("data-no-cols", dataset("data", shape=(SIGNALS, 0), dtype=np.int8)),
        ("data-huge-unwritten", dataset("data", shape=(big, SCANLEN), dtype=np.int8, chunks=(1, SCANLEN))),
        ("data-huge-contiguous", dataset("data", shape=(big, big), dtype=np.int8)),
        ("data-many-tiny-chunks", dataset("data", shape=(2_000_000, 1), dtype=np.int8, chunks=(1, 1),
                                          compression="gzip")),
        ("data-lzf", dataset("data", data=np.ones((SIGNALS, SCANLEN), np.int8), compression="lzf")),
        ("data-shuffle-fletcher", dataset("data", data=np.ones((SIGNALS, SCANLEN), np.int8), shuffle=True,
                                          fletcher32=True, compression="gzip")),
        ("data-fill-value", dataset("data", shape=(SIGNALS, SCANLEN), dtype=np.int8, chunks=(1, SCANLEN),
                                    compression="gzip", fillvalue=5)),
        ("data-scaleoffset", dataset("data", data=np.ones((SIGNALS, SCANLEN), np.int8), scaleoffset=0)),
        ("data-big-endian-int16", dataset("data", data=np.ones((SIGNALS, SCANLEN), ">i2"), chunks=(1, SCANLEN),
                                          compression="gzip")),
        ("data-chunk-partial-cols", dataset("data", data=np.ones((SIGNALS, SCANLEN), np.int8),
                                            chunks=(2, 7), compression="gzip")),
        ("data-soft-link-dangling", lambda f: (f.__delitem__("data"), f.__setitem__("data", h5py.SoftLink("/x")))),
        ("data-soft-link-loop", lambda f: (f.__delitem__("data"), f.__setitem__("data", h5py.SoftLink("/data")))),
        ("data-external-missing", lambda f: (f.__delitem__("data"),
                                             f.__setitem__("data", h5py.ExternalLink("missing.h5", "/data")))),
        ("data-hard-link-to-labels", lambda f: (f.__delitem__("data"), f.__setitem__("data", f["labels"]))),
        ("header-soft-link-loop", lambda f: (f.__delitem__("header"),
                                             f.__setitem__("header", h5py.SoftLink("/header")))),
        ("no-labels", without("labels")),
        ("no-label-names", without("label_names")),
        ("labels-float", dataset("labels", data=np.full(SIGNALS, 1.5))),
        ("labels-strings", dataset("labels", data=np.array(["a"] * SIGNALS, dtype=object), dtype=VLEN)),
        ("labels-2d", dataset("labels", data=np.zeros((2, 3), np.int8))),
        ("labels-short", dataset("labels", data=np.zeros(2, np.int8))),
        ("labels-long", dataset("labels", data=np.zeros(100, np.int8))),
        ("labels-empty", dataset("labels", shape=(0,), dtype=np.int8)),
        ("labels-out-of-range", dataset("labels", data=np.array([0, 300, -200, 5, 127, -128], np.int16))),
        ("labels-huge", dataset("labels", shape=(2**50,), dtype=np.int8, chunks=(1024,))),
        ("labels-compound", dataset("labels", shape=(SIGNALS,), dtype=[("a", "i1")])),
        ("label-names-numbers", dataset("label_names", data=np.arange(3))),
        ("label-names-vlen", dataset("label_names", data=np.array(["healthy", "a"], dtype=object), dtype=VLEN)),
        ("label-names-2d", dataset("label_names", data=np.array([[b"a", b"b"], [b"c", b"d"]]))),
        ("label-names-many", dataset("label_names", data=np.array([b"n%d" % i for i in range(300)]))),
        ("label-names-empty", dataset("label_names", shape=(0,), dtype="S1")),
        ("label-names-huge", dataset("label_names", shape=(2**45,), dtype="S100", chunks=(10,))),
        ("label-names-wide", dataset("label_names", shape=(2,), dtype="S1000000")),
        ("label-names-non-ascii", dataset("label_names", data=np.array(["h\u00e9", "\u00fc"], dtype=object),
                                          dtype=VLEN)),
        ("label-names-duplicates", dataset("label_names", data=np.array([b"healthy", b"a", b"a"]))),
        ("no-starts", without("starts")),
        ("starts-float", dataset("starts", data=np.full(SIGNALS, 2.5))),
        ("starts-2d", dataset("starts", data=np.zeros((2, 3), np.int32))),
        ("starts-short", dataset("starts", data=np.zeros(2, np.int32))),
        ("starts-beyond-scanlen", dataset("starts", data=np.full(SIGNALS, 10**6, np.int32))),
        ("starts-negative", dataset("starts", data=np.full(SIGNALS, -7, np.int32))),
        ("starts-int64-huge", dataset("starts", data=np.full(SIGNALS, 2**62, np.int64))),
        ("starts-huge", dataset("starts", shape=(2**45,), dtype=np.int32, chunks=(1024,))),
        ("starts-strings", dataset("starts", data=np.array(["1"] * SIGNALS, dtype=object), dtype=VLEN)),
    ]
    for field, value in [("scanspline", 0), ("scanspline", -3), ("scanspline", 2**62), ("nlines", 0),
                         ("nlines", 2**62), ("nlines", -1), ("scanlen", 0), ("scanlen", 10**12), ("scanlen", -1),
                         ("scanspline", 4), ("tzero", 2**63 - 1), ("tzero", -(2**63)),
                         ("downsample_factor", 0), ("downsample_factor", -5), ("samplerate", 0.0),
                         ("samplerate", -1.0), ("samplerate", 1e308), ("resolution", 0.0)]:
        cases.append((f"header-{field}={value}", _set_attr(field, _header_value(field, value))))
    cases.append(("header-version-array", _set_attr("version", np.arange(10))))
    return cases


def h5samd_structures():
    def without(name):
        return lambda f: f.__delitem__(name)

    def dataset(name, **kw):
        return lambda f: _replace(f, name, **kw)

    big = 2**40
    return [
        ("no-X", without("X")),
        ("X-rank1", dataset("X", data=np.zeros(SCANLEN, np.float32))),
        ("X-rank3", dataset("X", data=np.zeros((2, 3, 4), np.float32))),
        ("X-strings", dataset("X", data=np.array([["a"] * 3] * 6, dtype=object), dtype=VLEN)),
        ("X-int8", dataset("X", data=np.ones((SIGNALS, SCANLEN), np.int8))),
        ("X-float64", dataset("X", data=np.ones((SIGNALS, SCANLEN)))),
        ("X-huge-unwritten", dataset("X", shape=(big, SCANLEN), dtype=np.float32, chunks=(1, SCANLEN))),
        ("X-huge-contiguous", dataset("X", shape=(big, big), dtype=np.float32)),
        ("X-no-rows", dataset("X", shape=(0, SCANLEN), dtype=np.float32)),
        ("X-compound", dataset("X", shape=(SIGNALS, SCANLEN), dtype=[("a", "f4")])),
        ("X-is-group", lambda f: (f.__delitem__("X"), f.create_group("X"))),
        ("X-soft-link-loop", lambda f: (f.__delitem__("X"), f.__setitem__("X", h5py.SoftLink("/X")))),
        ("no-labels", without("labels")),
        ("labels-short", dataset("labels", data=np.zeros(2, np.int8))),
        ("labels-long", dataset("labels", data=np.zeros(100, np.int8))),
        ("labels-2d", dataset("labels", data=np.zeros((2, 3), np.int8))),
        ("labels-huge", dataset("labels", shape=(2**50,), dtype=np.int8, chunks=(1024,))),
        ("labels-strings", dataset("labels", data=np.array(["a"] * SIGNALS, dtype=object), dtype=VLEN)),
        ("label-names-numbers", dataset("label_names", data=np.arange(3))),
        ("label-names-huge", dataset("label_names", shape=(2**45,), dtype="S100", chunks=(10,))),
        ("no-cube-shapes", without("cube_shapes")),
        ("cube-shapes-3-cols", dataset("cube_shapes", data=np.ones((1, 3), np.int32))),
        ("cube-shapes-1d", dataset("cube_shapes", data=np.ones(2, np.int32))),
        ("cube-shapes-negative", dataset("cube_shapes", data=np.array([[-2, -3]], np.int32))),
        ("cube-shapes-overflow", dataset("cube_shapes", data=np.array([[2**31 - 1, 2**31 - 1]], np.int64))),
        ("cube-shapes-too-many-rows", dataset("cube_shapes", data=np.array([[100, 100]], np.int32))),
        ("cube-shapes-two-cubes", dataset("cube_shapes", data=np.array([[1, 3], [1, 3]], np.int32))),
        ("cube-shapes-huge", dataset("cube_shapes", shape=(2**50, 2), dtype=np.int32, chunks=(64, 2))),
        ("cube-shapes-float", dataset("cube_shapes", data=np.array([[1.5, 2.5]]))),
        ("cube-resolutions-missing", without("cube_resolutions")),
        ("cube-resolutions-long", dataset("cube_resolutions", data=np.ones(5))),
        ("cube-resolutions-strings", dataset("cube_resolutions", data=np.array(["a"], dtype=object), dtype=VLEN)),
        ("scanlens-missing", without("scanlens")),
        ("scanlens-beyond-cols", dataset("scanlens", data=np.array([10**6], np.int32))),
        ("scanlens-negative", dataset("scanlens", data=np.array([-4], np.int32))),
        ("scanlens-long", dataset("scanlens", data=np.ones(7, np.int32))),
        ("unsupervised-array", dataset("unsupervised", data=np.ones(5, np.uint8))),
        ("unsupervised-string", dataset("unsupervised", data="yes", dtype=VLEN)),
        ("unsupervised-empty", dataset("unsupervised", shape=(0,), dtype=np.uint8)),
        ("unsupervised-one", dataset("unsupervised", data=np.uint8(1))),
        ("Z-rank1", dataset("Z", data=np.zeros(4, np.float32))),
        ("Z-huge", dataset("Z", shape=(big, big), dtype=np.float32)),
        ("Z-wrong-rows", dataset("Z", data=np.zeros((99, 2), np.float32))),
        ("V-strings", dataset("V", data=np.array([["a"]], dtype=object), dtype=VLEN)),
        ("root-attribute-array", lambda f: f.attrs.__setitem__("note", np.arange(100))),
    ]


# ------------------------------------------------------------ byte-level variants

def _mutate_bytes(raw, rng):
    """One seeded damage of a file's bytes, and its description."""
    data = bytearray(raw)
    kind = rng.choice(["flip", "flip", "flips", "size-field", "zero-run", "truncate", "truncate-header"])
    if kind == "flip":
        pos = rng.randrange(len(data))
        data[pos] ^= 1 << rng.randrange(8)
    elif kind == "flips":
        for _ in range(rng.randint(2, 32)):
            data[rng.randrange(len(data))] = rng.randrange(256)
    elif kind == "size-field":
        pos = rng.randrange(len(data) - 8)
        width = rng.choice([2, 4, 8])
        fill = rng.choice([0xFF, 0x7F, 0x00, 0x80])
        data[pos:pos + width] = bytes([fill] * width)
    elif kind == "zero-run":
        pos = rng.randrange(len(data))
        end = pos + rng.randint(16, 512)
        data[pos:end] = bytes(len(data[pos:end]))
    elif kind == "truncate":
        data = data[: rng.randrange(len(data))]
    else:
        data = data[: rng.randrange(min(len(data), 4096))]
    return bytes(data), kind


def _vlen_label_names(f):
    """Variable-length texts live in the global heap, whose sizes a damage can change."""
    _replace(f, "label_names", data=np.array(["healthy", "crack", "void"], dtype=object), dtype=VLEN)
    f["header"].attrs.create("notes", np.array(["first", "second"], dtype=object), dtype=VLEN)


def byte_variants(folder, seed, count):
    """`count` damaged copies of a few valid files; names carry seed and index."""
    bases = {}
    vlen_names = _vlen_label_names
    for name, writer, kw in [("h5sam-small", write_h5sam, {}),
                             ("h5sam-chunked", write_h5sam, {"rows": 64, "chunk_rows": 8}),
                             ("h5sam-vlen", write_h5sam, {"mutate": vlen_names}),
                             ("h5samd-small", write_h5samd, {})]:
        path = os.path.join(folder, f"base-{name}.{name.split('-')[0]}")
        writer(path, **kw)
        with open(path, "rb") as f:
            bases[name] = f.read()
    rng = random.Random(seed)
    cases = []
    names = sorted(bases)
    for i in range(count):
        base = names[i % len(names)]
        raw, kind = _mutate_bytes(bases[base], rng)
        ext = base.split("-")[0]
        path = os.path.join(folder, f"bytes-{seed}-{i}-{base}-{kind}.{ext}")
        with open(path, "wb") as f:
            f.write(raw)
        cases.append((os.path.basename(path), path, ext))
    return cases


# ---- damage aimed at the header's variable-length strings

# Values a damaged size, address or index field takes: zero, one, the edges of
# 16, 32 and 64 bits, and what lies just beside them.
FIELD_VALUES = [0, 1, 2, 7, 8, 15, 16, 0x7FFF, 0xFFFF, 2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**32 + 16, 2**63,
                2**64 - 1, 2**64 - 16]


def _field(raw, pos, width):
    return int.from_bytes(raw[pos:pos + width], "little")


def _heap_collections(raw):
    """(start, size) of every global heap collection, found by its signature."""
    found = []
    pos = raw.find(b"GCOL")
    while pos >= 0:
        found.append((pos, _field(raw, pos + 8, 8)))
        pos = raw.find(b"GCOL", pos + 1)
    return found


def _heap_object_fields(start, size, raw):
    """Offsets of the index, reference count and size fields of each object of
    a collection, the free space (object 0) included."""
    fields = [(start + 8, 8)]  # the collection's own size
    pos, end = start + 16, start + size
    while pos + 16 <= end:
        fields += [(pos, 2), (pos + 2, 2), (pos + 8, 8)]
        index, length = _field(raw, pos, 2), _field(raw, pos + 8, 8)
        if index == 0:
            break
        pos += 16 + (length + 7) // 8 * 8
    return fields


def _string_references(raw, heaps):
    """Offsets of the (length, heap address, object index) fields that point
    into the heaps: the stored values of variable-length strings."""
    fields = []
    for start, _ in heaps:
        address = start.to_bytes(8, "little")
        pos = raw.find(address)
        while pos >= 0:
            if pos >= 4:
                fields += [(pos - 4, 4), (pos, 8), (pos + 8, 4)]
            pos = raw.find(address, pos + 1)
    return fields


def _object_header_chunks(path, name):
    """(start, end) of each chunk of the (version 1) object header of `name`:
    the first one and those its continuation messages lead to."""
    with h5py.File(path, "r") as f:
        address = h5py.h5o.get_info(f[name].id).addr
    with open(path, "rb") as f:
        raw = f.read()
    chunks = [(address + 16, address + 16 + _field(raw, address + 8, 4))]
    for start, end in chunks:
        pos = start
        while pos + 8 <= end:
            kind, size = _field(raw, pos, 2), _field(raw, pos + 2, 2)
            if kind == 0x10:  # continuation: address and length of the next chunk
                chunks.append((_field(raw, pos + 8, 8), _field(raw, pos + 8, 8) + _field(raw, pos + 16, 8)))
            pos += 8 + size
    return [(chunks[0][0] - 16, chunks[0][1])] + chunks[1:]


def _overwrite(data, pos, width, value):
    data[pos:pos + width] = (value % 2**(8 * width)).to_bytes(width, "little")


def _damage_header_strings(raw, regions, rng):
    """One seeded damage of the header's strings: a heap or reference field set
    to an edge value, or bytes changed inside the heap or the object header."""
    data = bytearray(raw)
    kind = rng.choice(["heap-field", "heap-field", "string-ref", "string-ref", "heap-bytes", "ohdr-bytes",
                       "ohdr-field"])
    if kind in ("heap-field", "string-ref"):
        pos, width = rng.choice(regions["heap_fields" if kind == "heap-field" else "references"])
        old = _field(raw, pos, width)
        value = rng.choice(FIELD_VALUES + [old + rng.choice([-16, -8, -1, 1, 8, 16]), rng.getrandbits(8 * width)])
        _overwrite(data, pos, width, value)
    elif kind == "ohdr-field":
        start, end = rng.choice(regions["object_header"])
        width = rng.choice([1, 2, 4, 8])
        _overwrite(data, rng.randrange(start, end - width), width, rng.choice(FIELD_VALUES))
    else:
        start, end = regions["heap_used"] if kind == "heap-bytes" else rng.choice(regions["object_header"])
        for _ in range(rng.randint(1, 4)):
            pos = rng.randrange(start, end)
            data[pos] = rng.randrange(256) if rng.random() < 0.5 else data[pos] ^ (1 << rng.randrange(8))
    return bytes(data), kind


def _string_regions(path):
    with open(path, "rb") as f:
        raw = f.read()
    heaps = _heap_collections(raw)
    heap_fields = [field for start, size in heaps for field in _heap_object_fields(start, size, raw)]
    # The objects in use and the free-space header that follows them.
    used_end = max(pos + width for pos, width in heap_fields)
    return raw, {"heap_fields": heap_fields, "references": _string_references(raw, heaps),
                 "heap_used": (heaps[0][0], used_end), "object_header": _object_header_chunks(path, "header")}


def header_string_variants(folder, seed, count):
    """`count` copies of valid .h5sam files damaged where the header's string
    attributes are stored (their object header and their global heap)."""
    bases = {}
    for name, kw in [("plain", {}), ("extra", {"mutate": _many_string_extras})]:
        path = os.path.join(folder, f"base-strings-{name}.h5sam")
        write_h5sam(path, **kw)
        bases[name] = _string_regions(path)
    rng = random.Random(seed)
    cases = []
    names = sorted(bases)
    for i in range(count):
        base = names[i % len(names)]
        raw, regions = bases[base]
        damaged, kind = _damage_header_strings(raw, regions, rng)
        path = os.path.join(folder, f"strings-{seed}-{i}-{base}-{kind}.h5sam")
        with open(path, "wb") as f:
            f.write(damaged)
        cases.append((os.path.basename(path), path, "h5sam"))
    return cases


def header_string_structures(folder):
    """Named damages of the header's strings that once sent a reader into an
    endless loop (or past its buffer): (name, path, "h5sam") each."""
    path = os.path.join(folder, "base-strings-named.h5sam")
    write_h5sam(path)
    raw, regions = _string_regions(path)
    (heap, size), = _heap_collections(raw)
    fields = _heap_object_fields(heap, size, raw)
    first_object, free_space_size = fields[1][0], fields[-1][0]
    reference = regions["references"][0][0]  # the length field of the first string's reference
    damages = {
        "strings-free-space-size-0": [(free_space_size, 8, 0)],
        "strings-first-object-id-0": [(first_object, 4, 0)],
        "strings-first-object-size-2^32": [(first_object + 8, 8, 2**32)],
        "strings-heap-size-0": [(heap + 8, 8, 0)],
        "strings-heap-size-2^63": [(heap + 8, 8, 2**63)],
        "strings-reference-address-2^32": [(reference + 4, 8, 2**32)],
        "strings-reference-length-2^31": [(reference, 4, 2**31)],
        "strings-reference-index-0": [(reference + 12, 4, 0)],
    }
    cases = []
    for name, changes in damages.items():
        data = bytearray(raw)
        for pos, width, value in changes:
            _overwrite(data, pos, width, value)
        damaged = os.path.join(folder, name + ".h5sam")
        with open(damaged, "wb") as f:
            f.write(data)
        cases.append((name, damaged, "h5sam"))
    return cases


# ---- damage aimed at how datasets are stored (compact and contiguous)

def _compact(location, name, data, dtype=None):
    """`data` stored as a compact dataset: its values inside the object header."""
    data = np.asarray(data, dtype=dtype)
    if name in location:
        del location[name]
    properties = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
    properties.set_layout(h5py.h5d.COMPACT)
    kind = h5py.h5t.py_create(data.dtype, logical=True)
    h5py.h5d.create(location.id, name.encode(), kind, h5py.h5s.create_simple(data.shape), dcpl=properties)
    location[name][...] = data


def _compact_names(f):
    _compact(f, "label_names", [b"healthy", b"crack", b"void"][:len(f["label_names"])], dtype="S7")


def _compact_vlen_names(f):
    _compact(f, "label_names", ["healthy", "crack", "void"][:len(f["label_names"])], dtype=VLEN)


def _contiguous_h5sam(f):
    _compact_names(f)
    data = f["data"][()]
    _replace(f, "data", data=data)  # no chunks: contiguous


def _contiguous_h5samd(f):
    _compact_names(f)
    X = f["X"][()]
    _replace(f, "X", data=X)


def _messages(path, name):
    """{message type: (body offset, body size)} of the (version 1) object header of `name`."""
    with open(path, "rb") as f:
        raw = f.read()
    found = {}
    for i, (start, end) in enumerate(_object_header_chunks(path, name)):
        pos = start + 16 if i == 0 else start  # past the header's prefix
        while pos + 8 <= end:
            kind, size = _field(raw, pos, 2), _field(raw, pos + 2, 2)
            found.setdefault(kind, (pos + 8, size))
            pos += 8 + size
    return found


DATASPACE, DATATYPE, LAYOUT = 0x0001, 0x0003, 0x0008
STORAGE_BASES = [("h5sam-compact", "h5sam", _compact_names, "label_names"),
                 ("h5sam-compact-vlen", "h5sam", _compact_vlen_names, "label_names"),
                 ("h5sam-contiguous", "h5sam", _contiguous_h5sam, "data"),
                 ("h5samd-compact", "h5samd", _compact_names, "label_names"),
                 ("h5samd-contiguous", "h5samd", _contiguous_h5samd, "X")]


def _storage_base(folder, name, ext, mutate, target):
    path = os.path.join(folder, f"base-{name}.{ext}")
    (write_h5sam if ext == "h5sam" else write_h5samd)(path, mutate)
    with open(path, "rb") as f:
        raw = f.read()
    return raw, _messages(path, target)


def storage_structures(folder):
    """Named damages of compact and contiguous storage: the sizes, extents and
    addresses that say how many bytes a dataset holds and where."""
    bases = {name: _storage_base(folder, name, ext, mutate, target) for name, ext, mutate, target in STORAGE_BASES}
    damages = []
    for name, ext, _, target in STORAGE_BASES:
        raw, messages = bases[name]
        space, kind, layout = messages[DATASPACE][0], messages[DATATYPE][0], messages[LAYOUT][0]
        # The dataspace (version 1): the first extent at +8, its maximum after all extents.
        rank = raw[space + 1]
        changes = {"type-size-7340032": [(kind + 4, 4, 7340032)], "type-size-1": [(kind + 4, 4, 1)],
                   "extent-x2^20": [(space + 8, 8, _field(raw, space + 8, 8) << 20),
                                    (space + 8 + 8 * rank, 8, _field(raw, space + 8, 8) << 20)],
                   "extent-0": [(space + 8, 8, 0)]}
        if "compact" in name:  # layout version 3: class, size (2 bytes), the values
            changes |= {"compact-size-0": [(layout + 2, 2, 0)], "compact-size-65535": [(layout + 2, 2, 65535)],
                        "compact-size-plus-1": [(layout + 2, 2, _field(raw, layout + 2, 2) + 1)]}
            if "vlen" in name:  # the first text's length, heap address and index
                changes |= {"vlen-length-255": [(layout + 4, 4, 255)],
                            "vlen-address-0": [(layout + 8, 8, 0)],
                            "vlen-index-0": [(layout + 16, 4, 0)],
                            # h5py ends with SIGSEGV on these three.
                            "vlen-kind-sequence": [(kind + 1, 1, 0)], "vlen-kind-7": [(kind + 1, 1, 7)],
                            "vlen-kind-255": [(kind + 1, 1, 255)]}
        else:  # layout version 3: class, address (8 bytes), size (8 bytes)
            size = _field(raw, layout + 10, 8)
            changes |= {"address-beyond-file": [(layout + 2, 8, len(raw) + 4096)],
                        "address-at-end": [(layout + 2, 8, len(raw) - size // 2)],
                        "address-undefined": [(layout + 2, 8, 2**64 - 1)],
                        "size-half": [(layout + 10, 8, size // 2)],
                        "size-double": [(layout + 10, 8, size * 2)],
                        "size-2^63": [(layout + 10, 8, 2**63)],
                        "class-compact": [(layout + 1, 1, 0)]}
        for damage, fields in changes.items():
            data = bytearray(raw)
            for pos, width, value in fields:
                _overwrite(data, pos, width, value)
            path = os.path.join(folder, f"storage-{name}-{damage}.{ext}")
            with open(path, "wb") as f:
                f.write(data)
            damages.append((f"storage-{name}-{damage}" + (".h5samd" if ext == "h5samd" else ""), path, ext))
    return damages


def storage_variants(folder, seed, count):
    """`count` copies of valid files with compact or contiguous datasets,
    damaged inside the messages that give their storage: a field of the
    dataspace, datatype or layout message set to an edge value."""
    bases = [(name, ext, _storage_base(folder, name, ext, mutate, target))
             for name, ext, mutate, target in STORAGE_BASES]
    rng = random.Random(seed)
    cases = []
    for i in range(count):
        name, ext, (raw, messages) = bases[i % len(bases)]
        kind = rng.choice([DATASPACE, DATATYPE, LAYOUT, LAYOUT])
        start, size = messages[kind]
        width = rng.choice([1, 2, 4, 8])
        pos = rng.randrange(start, start + max(1, size - width))
        old = _field(raw, pos, width)
        value = rng.choice(FIELD_VALUES + [old + rng.choice([-16, -1, 1, 16]), old << rng.choice([8, 20])])
        data = bytearray(raw)
        _overwrite(data, pos, width, value)
        label = {DATASPACE: "space", DATATYPE: "type", LAYOUT: "layout"}[kind]
        path = os.path.join(folder, f"storage-{seed}-{i}-{name}-{label}.{ext}")
        with open(path, "wb") as f:
            f.write(data)
        cases.append((os.path.basename(path), path, ext))
    return cases


def _many_string_extras(f):
    """Extra string entries enough to spread the header over several chunks."""
    for i in range(40):
        f["header"].attrs.create(f"note{i:02d}", "text %d" % i * (i % 5), dtype=VLEN)


def build_cases(folder, seed=0, byte_count=150, string_count=None, storage_count=None):
    """Every case as (name, path, kind), kind being "h5sam" or "h5samd";
    string_count header-string variants and storage_count storage variants
    (as many as byte variants by default)."""
    os.makedirs(folder, exist_ok=True)
    cases = []
    for name, mutate in h5sam_structures():
        path = os.path.join(folder, f"{name}.h5sam".replace("/", "_"))
        write_h5sam(path, mutate)
        cases.append((name, path, "h5sam"))
    for name, mutate in h5samd_structures():
        path = os.path.join(folder, f"{name}.h5samd")
        write_h5samd(path, mutate)
        cases.append((name + ".h5samd", path, "h5samd"))
    for name, content in [("empty-file", b""), ("text-file", b"not an HDF5 file\n" * 10),
                          ("signature-only", b"\x89HDF\r\n\x1a\n")]:
        for ext in ("h5sam", "h5samd"):
            path = os.path.join(folder, f"{name}.{ext}")
            with open(path, "wb") as f:
                f.write(content)
            cases.append((f"{name}.{ext}", path, ext))
    cases += [("missing.h5sam", os.path.join(folder, "missing.h5sam"), "h5sam"),
              ("directory.h5samd", _folder(os.path.join(folder, "directory.h5samd")), "h5samd")]
    cases += header_string_structures(folder)
    cases += storage_structures(folder)
    cases += byte_variants(folder, seed, byte_count)
    cases += storage_variants(folder, seed, byte_count if storage_count is None else storage_count)
    cases += header_string_variants(folder, seed, byte_count if string_count is None else string_count)
    return cases


def _folder(path):
    os.makedirs(path, exist_ok=True)
    return path
