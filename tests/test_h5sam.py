import os
import zlib

import h5py
import numpy as np
import pytest

import _korvane as k


def header_for(rows, cols, scanlen, **kw):
    return k.SAMHeader(scanspline=cols, nlines=rows, scanlen=scanlen, samplerate=100.0, tzero=-20,
                       resolution=12.5, **kw)


@pytest.fixture
def sample(tmp_path):
    rng = np.random.default_rng(1)
    data = rng.integers(-128, 128, size=(6, 50), dtype=np.int8)
    header = header_for(2, 3, 50, mode="echo", cellid="c\u00e9ll", interpolated=True, quality=False,
                        extra={"gain": 7, "ratio": 0.5, "flag": True, "note": "txt", "gates": [1, 2]})
    labels = k.SAMLabels([0, 1, 1, -1, 2, 0], ["healthy", "crack", "void"])
    path = str(tmp_path / "scan.h5sam")
    return path, data, header, labels


def test_round_trip_through_io(sample):
    path, data, header, labels = sample
    k.io.write_h5sam(path, data, header, labels, [5, -1, 0, 3, 2, 1])
    got_data, got_header, got_labels, starts = k.io.read_h5sam(path)
    np.testing.assert_array_equal(got_data, data)
    assert got_data.dtype == np.int8 and got_data.flags.writeable
    for name in ["scanspline", "nlines", "scanlen", "samplerate", "tzero", "resolution", "interpolated",
                 "quality", "mode", "cellid", "downsample_factor"]:
        assert getattr(got_header, name) == getattr(header, name), name
    # booleans come back as integers; JSON texts stay texts
    assert got_header.extra == {"gain": 7, "ratio": 0.5, "flag": 1, "note": "txt", "gates": [1, 2]}
    assert type(got_header.extra["flag"]) is int
    np.testing.assert_array_equal(got_labels.labels, labels.labels)
    assert got_labels.label_names == ["healthy", "crack", "void"]
    assert starts.dtype == np.int32 and starts.tolist() == [5, -1, 0, 3, 2, 1]


def test_absent_starts_survive(sample):
    path, data, header, labels = sample
    k.io.write_h5sam(path, data, header, labels, None)
    assert k.io.read_h5sam(path)[3] is None


def test_empty_starts_survive_as_written_by_another_tool(sample):
    path, data, header, labels = sample
    k.io.write_h5sam(path, data, header, labels, None)
    with h5py.File(path, "r+") as f:
        f.create_dataset("starts", shape=(0,), dtype=np.int32)
    assert k.io.read_h5sam(path)[3].tolist() == []


def test_layout_as_seen_by_h5py(sample):
    path, data, header, labels = sample
    k.io.write_h5sam(path, data, header, labels, [1, 2, 3, 4, 5, 6])
    with h5py.File(path, "r") as f:
        assert set(f) == {"header", "data", "labels", "label_names", "starts"}
        d = f["data"]
        assert d.dtype == np.int8 and d.shape == (6, 50) and d.chunks == (6, 50)
        assert d.compression == "gzip" and d.compression_opts == 3
        np.testing.assert_array_equal(d[()], data)
        assert f["labels"].dtype == np.int8 and f["labels"].chunks == (6,)
        assert f["starts"].dtype == np.dtype("<i4") and f["starts"].compression_opts == 3
        names = f["label_names"]
        assert names.dtype.itemsize == 7 and names.chunks == (1,)
        tid = names.id.get_type()
        assert tid.get_strpad() == h5py.h5t.STR_NULLTERM and tid.get_cset() == h5py.h5t.CSET_ASCII
        assert [n.decode() for n in names[()]] == ["healthy", "crack", "void"]
        attrs = f["header"].attrs
        assert set(attrs) == {"scanspline", "nlines", "interpolated", "scanlen", "samplerate", "tzero", "quality",
                              "resolution", "mode", "transducer_in", "transducer_through", "cellid",
                              "downsample_factor", "flag", "gain", "gates", "note", "ratio"}
        assert attrs["flag"].dtype == np.uint8 and attrs["gain"].dtype == np.int64 and attrs["gates"] == "[1,2]"
        assert attrs["nlines"].dtype == np.int64 and attrs["interpolated"].dtype == np.uint8
        assert attrs["samplerate"].dtype == np.float64
        mode = f["header"].attrs.get_id("cellid").get_type()
        assert mode.is_variable_str() and mode.get_cset() == h5py.h5t.CSET_UTF8
        assert attrs["cellid"] == "c\u00e9ll"


def test_header_attributes_keep_their_names_types_and_order(tmp_path):
    """The header group as stored: the fields in a fixed order, then the extra entries by name, each a scalar
    of its HDF5 type (order as the file keeps it: the attributes' creation order)."""
    path = str(tmp_path / "h.h5sam")
    header = header_for(2, 3, 4, mode="echo", extra={"zz": 1, "aa": "t", "mm": True, "ff": 0.5})
    k.io.write_h5sam(path, np.zeros((6, 4), np.int8), header, k.SAMLabels.create_unlabeled(6))
    int64, float64, flag, text = ("signed", 8), ("float", 8), ("unsigned", 1), ("utf-8 text", None)
    expected = [("scanspline", int64), ("nlines", int64), ("interpolated", flag), ("scanlen", int64),
                ("samplerate", float64), ("tzero", int64), ("quality", flag), ("resolution", float64),
                ("mode", text), ("transducer_in", text), ("transducer_through", text), ("cellid", text),
                ("downsample_factor", int64), ("aa", text), ("ff", float64), ("mm", flag), ("zz", int64)]

    def kind(attribute):
        t = attribute.get_type()
        if isinstance(t, h5py.h5t.TypeStringID):
            assert t.is_variable_str() and t.get_cset() == h5py.h5t.CSET_UTF8
            return "utf-8 text", None
        if isinstance(t, h5py.h5t.TypeFloatID):
            return "float", t.get_size()
        return ("signed" if t.get_sign() == h5py.h5t.SGN_2 else "unsigned"), t.get_size()

    with h5py.File(path, "r") as f:
        group = f["header"]
        names = []
        h5py.h5a.iterate(group.id, lambda name: names.append(name.decode()), index_type=h5py.h5.INDEX_NAME,
                         order=h5py.h5.ITER_NATIVE)
        assert names == [name for name, _ in expected]
        for name, stored in expected:
            attribute = group.attrs.get_id(name)
            assert attribute.shape == () and kind(attribute) == stored, name


@pytest.mark.parametrize("rows,scanlen,chunk", [(10, 200, (10, 200)), (10000, 200, (5242, 200)),
                                                (2, 1048577, (1, 1048577))])
def test_chunk_rule(tmp_path, rows, scanlen, chunk):
    path = str(tmp_path / "c.h5sam")
    data = np.zeros((rows, scanlen), np.int8)
    k.io.write_h5sam(path, data, header_for(rows, 1, scanlen), k.SAMLabels.create_unlabeled(rows))
    with h5py.File(path, "r") as f:
        assert f["data"].chunks == chunk


def test_empty_label_names_dataset(tmp_path):
    path = str(tmp_path / "e.h5sam")
    k.io.write_h5sam(path, np.zeros((2, 3), np.int8), header_for(1, 2, 3), k.SAMLabels([0, 1]))
    with h5py.File(path, "r") as f:
        assert f["label_names"].shape == (0,) and f["label_names"].dtype.itemsize == 1


def write_with_h5py(path, data, attrs, labels=None, names=None, starts=None, vlen_names=False):
    with h5py.File(path, "w") as f:
        g = f.create_group("header")
        for key, value in attrs.items():
            g.attrs[key] = value
        f.create_dataset("data", data=data)
        if labels is not None:
            f.create_dataset("labels", data=np.asarray(labels, np.int8))
        if names is not None:
            if vlen_names:
                f.create_dataset("label_names", data=names, dtype=h5py.string_dtype())
            else:
                f.create_dataset("label_names", data=np.array([n.encode() for n in names], dtype="S"))
        if starts is not None:
            f.create_dataset("starts", data=np.asarray(starts, np.int32))


def test_reads_files_written_by_h5py(tmp_path):
    path = str(tmp_path / "ext.h5sam")
    data = np.arange(12, dtype=np.int8).reshape(4, 3)
    write_with_h5py(path, data, {"scanspline": 2, "nlines": 2, "scanlen": 3, "samplerate": 100,
                                 "quality": 0.5, "interpolated": np.uint8(1), "mode": "through",
                                 "operator": "ana", "version": 3, "headerlen": 9, "bytes_p_sample": 1,
                                 "fixed": np.bytes_(b"abc"), "weight": 2.5},
                    labels=[0, 1, 1, 0], names=["healthy", "crack"], starts=[1, 2, 3, 4], vlen_names=True)
    data_read, header, labels, starts = k.io.read_h5sam(path)
    np.testing.assert_array_equal(data_read, data)
    assert header.samplerate == 100.0 and type(header.samplerate) is float
    assert header.quality is False and header.interpolated is True and header.mode == "through"
    assert header.extra == {"operator": "ana", "fixed": "abc", "weight": 2.5}
    assert labels.label_names == ["healthy", "crack"] and starts.tolist() == [1, 2, 3, 4]


@pytest.mark.parametrize("labels,names", [(None, None), ([], ["healthy", "x"])])
def test_missing_or_empty_labels_read_as_unlabeled(tmp_path, labels, names):
    path = str(tmp_path / "nolabels.h5sam")
    write_with_h5py(path, np.zeros((3, 4), np.int8), {"scanspline": 3, "nlines": 1, "scanlen": 4},
                    labels=labels, names=names)
    _, _, got, starts = k.io.read_h5sam(path)
    assert got.labels.tolist() == [-1, -1, -1] and got.label_names == ["healthy"] and starts is None


def test_no_labels_and_no_rows_fails(tmp_path):
    path = str(tmp_path / "empty.h5sam")
    write_with_h5py(path, np.zeros((0, 4), np.int8), {"scanlen": 4})
    with pytest.raises(ValueError, match="Labels array cannot be empty."):
        k.io.read_h5sam(path)


def test_errors(tmp_path):
    bad = str(tmp_path / "x.h5")
    with pytest.raises(ValueError) as info:
        k.io.read_h5sam(bad)
    assert str(info.value) == "Unsupported file extension for path: " + bad
    with pytest.raises(ValueError):
        k.io.write_h5sam(bad, np.zeros((1, 1), np.int8), header_for(1, 1, 1), k.SAMLabels([0]))
    assert not os.path.exists(bad)
    missing = str(tmp_path / "missing.h5sam")
    with pytest.raises(RuntimeError) as info:
        k.io.read_h5sam(missing)
    assert str(info.value).startswith("read_h5sam(" + missing + "): ") and len(str(info.value)) > len(missing) + 14
    rank3 = str(tmp_path / "rank3.h5sam")
    with h5py.File(rank3, "w") as f:
        f.create_group("header")
        f.create_dataset("data", data=np.zeros((2, 2, 2), np.int8))
    with pytest.raises(RuntimeError) as info:
        k.io.read_h5sam(rank3)
    assert str(info.value) == "'data' dataset must be 2-D"
    numeric_names = str(tmp_path / "names.h5sam")
    write_with_h5py(numeric_names, np.zeros((1, 1), np.int8), {"scanspline": 1, "nlines": 1, "scanlen": 1},
                    labels=[0])
    with h5py.File(numeric_names, "a") as f:
        f.create_dataset("label_names", data=np.arange(2))
    with pytest.raises(RuntimeError, match="^expected a string dataset$"):
        k.io.read_h5sam(numeric_names)


def test_failed_write_keeps_existing_file(sample, tmp_path):
    path, data, header, labels = sample
    k.io.write_h5sam(path, data, header, labels)
    before = open(path, "rb").read()
    clash = header.copy()
    clash.extra = {"": "an attribute name HDF5 refuses"}  # fails midway through the write
    with pytest.raises(RuntimeError, match=r"^write_h5sam\(" + str(tmp_path)):
        k.io.write_h5sam(path, data, clash, labels)
    assert open(path, "rb").read() == before
    assert sorted(os.listdir(tmp_path)) == ["scan.h5sam"]


def test_write_replaces_existing_file(sample):
    path, data, header, labels = sample
    k.io.write_h5sam(path, data, header, labels)
    k.io.write_h5sam(path, data[:3], header_for(1, 3, 50), k.SAMLabels([0, 0, 0]))
    assert k.io.read_h5sam(path)[0].shape == (3, 50)


def test_zero_length_rows_cannot_be_written(tmp_path):
    path = str(tmp_path / "z.h5sam")
    with pytest.raises(RuntimeError, match=r"^write_h5sam\("):
        k.io.write_h5sam(path, np.zeros((2, 0), np.int8), header_for(1, 2, 0), k.SAMLabels([0, 0]))
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("layout", [
    dict(chunks=(4, 50), compression="gzip", compression_opts=6),   # edge chunk only partly used
    dict(chunks=(4, 50), compression="gzip", shuffle=True),          # extra filter: plain HDF5 read
    dict(chunks=(2, 25), compression="gzip"),                        # chunks not of whole rows
    dict(),                                                          # contiguous
])
def test_signal_matrix_layouts_written_by_others(tmp_path, layout):
    path = str(tmp_path / "layout.h5sam")
    data = np.random.default_rng(3).integers(-128, 128, size=(10, 50), dtype=np.int8)
    with h5py.File(path, "w") as f:
        g = f.create_group("header")
        g.attrs.update({"scanspline": 5, "nlines": 2, "scanlen": 50})
        f.create_dataset("data", data=data, **layout)
    np.testing.assert_array_equal(k.io.read_h5sam(path)[0], data)


def test_stored_chunks_are_standard_zlib_streams(tmp_path):
    # Each chunk must be what any deflate filter decodes: a zlib stream of
    # the full chunk, the edge chunk zero-padded beyond the last row.
    path = str(tmp_path / "zlib.h5sam")
    rows, scanlen = 2500, 1000
    data = np.random.default_rng(6).integers(-20, 20, size=(rows, scanlen), dtype=np.int8)
    k.io.write_h5sam(path, data, header_for(rows, 1, scanlen), k.SAMLabels.create_unlabeled(rows))
    with h5py.File(path, "r") as f:
        d = f["data"]
        chunk_rows = d.chunks[0]
        for first in range(0, rows, chunk_rows):
            filter_mask, raw = d.id.read_direct_chunk((first, 0))
            assert filter_mask == 0
            chunk = np.frombuffer(zlib.decompress(raw), np.int8).reshape(chunk_rows, scanlen)
            valid = min(chunk_rows, rows - first)
            np.testing.assert_array_equal(chunk[:valid], data[first:first + valid])
            assert not chunk[valid:].any()
    np.testing.assert_array_equal(k.SAMScan.from_file(path, mmap=True).data, data)


@pytest.mark.parametrize("threads", [1, 2, 3])
def test_more_chunks_than_are_in_flight_land_in_their_rows(tmp_path, threads):
    # Readers and writers keep a few chunks in flight and reuse their buffers:
    # every chunk must still be stored and read back in its own rows.
    path = str(tmp_path / "many.h5sam")
    rows, scanlen = 9000, 2000  # chunks of 524 rows: 17 full ones and a partial one
    r, c = np.ogrid[:rows, :scanlen]
    data = ((r * 7 + c // 50) % 256 - 128).astype(np.int8)
    before = k.get_num_threads()
    k.set_num_threads(threads)
    try:
        k.io.write_h5sam(path, data, header_for(rows, 1, scanlen), k.SAMLabels.create_unlabeled(rows))
        read = k.io.read_h5sam(path)[0]
        middle = k.io._read_h5sam_rows(path, 700, 7700)
    finally:
        k.set_num_threads(before)
    with h5py.File(path, "r") as f:
        assert f["data"].chunks == (524, scanlen)
        np.testing.assert_array_equal(f["data"][()], data)
    np.testing.assert_array_equal(read, data)
    np.testing.assert_array_equal(middle, data[700:7700])


def test_unwritten_chunks_read_as_zeros(tmp_path):
    path = str(tmp_path / "sparse.h5sam")
    with h5py.File(path, "w") as f:
        f.create_group("header").attrs.update({"scanspline": 1, "nlines": 8, "scanlen": 6})
        d = f.create_dataset("data", shape=(8, 6), dtype=np.int8, chunks=(2, 6), compression="gzip")
        d[4:6] = 9
    expected = np.zeros((8, 6), np.int8)
    expected[4:6] = 9
    np.testing.assert_array_equal(k.io.read_h5sam(path)[0], expected)


def test_large_matrix_round_trip_across_many_chunks(tmp_path):
    path = str(tmp_path / "many.h5sam")
    rows, scanlen = 2500, 1000  # chunk of 1048 rows: two full chunks and a partial one
    data = np.random.default_rng(5).integers(-128, 128, size=(rows, scanlen), dtype=np.int8)
    k.io.write_h5sam(path, data, header_for(rows, 1, scanlen), k.SAMLabels.create_unlabeled(rows))
    with h5py.File(path, "r") as f:
        assert f["data"].chunks == (1048, 1000)
        np.testing.assert_array_equal(f["data"][()], data)
    np.testing.assert_array_equal(k.io.read_h5sam(path)[0], data)


@pytest.mark.parametrize("field,value,named", [
    ("mode", "ec\0ho", "header field 'mode'"),
    ("transducer_in", "\0", "header field 'transducer_in'"),
    ("transducer_through", "t\0", "header field 'transducer_through'"),
    ("cellid", "c\0\0", "header field 'cellid'"),
    ("extra", {"ke\0y": 1}, "header extra key 'ke\\0y'"),
    ("extra", {"note": "a\0b"}, "header extra entry 'note'"),
])
def test_header_texts_with_nul_are_refused_before_the_file_is_touched(sample, field, value, named):
    path, data, header, labels = sample
    k.io.write_h5sam(path, data, header, labels)
    before = open(path, "rb").read()
    setattr(header, field, value)
    message = named + " contains a NUL character, which a .h5sam file cannot store"
    with pytest.raises(ValueError) as info:
        k.io.write_h5sam(path, data, header, labels)
    assert str(info.value) == message
    scan = k.SAMScan.from_data(data, header, labels)
    with pytest.raises(ValueError, match="NUL character"):
        scan.to_h5sam(path)
    assert open(path, "rb").read() == before
    assert os.listdir(os.path.dirname(path)) == ["scan.h5sam"]


def test_many_extra_entries_read_back_as_h5py_reads_them(sample):
    path, data, header, labels = sample
    header.extra = {f"entry{i:05d}": (i if i % 3 == 0 else f"text {i}" if i % 3 == 1 else i / 4) for i in range(1000)}
    k.io.write_h5sam(path, data, header, labels)
    got = k.io.read_h5sam(path)[1]
    with h5py.File(path, "r") as f:
        attrs = {name: value for name, value in f["header"].attrs.items() if name.startswith("entry")}
    assert got.extra == header.extra
    assert {name: (value.decode() if isinstance(value, bytes) else value.item() if hasattr(value, "item")
                   else value) for name, value in attrs.items()} == header.extra


def test_extra_entries_beyond_the_limit_are_refused(sample, tmp_path):
    path, data, header, labels = sample
    header.extra = {f"e{i}": i for i in range(10001)}
    with pytest.raises(ValueError, match=r"^header has 10001 extra entries, more than the 10000 a \.h5sam file "
                                         r"may hold$"):
        k.io.write_h5sam(path, data, header, labels)
    assert not os.path.exists(path)
    # Another tool may store more; dense attribute storage makes that quick to write.
    crowded = str(tmp_path / "crowded.h5sam")
    with h5py.File(crowded, "w", libver="latest") as f:
        group = f.create_group("header")
        for i in range(10017):
            group.attrs[f"e{i}"] = i
        f.create_dataset("data", data=data)
    with pytest.raises(RuntimeError, match=r"^read_h5sam\(.*crowded\.h5sam\): header holds 10017 attributes, "
                                           r"more than the 10016 a \.h5sam header may have$"):
        k.io.read_h5sam(crowded)
    with pytest.raises(RuntimeError, match="more than the 10016"):
        k.SAMScan.from_file(crowded, mmap=True)


@pytest.mark.parametrize("starts", [None, [5, -1, 0, 3, 2, 1]])
def test_layout_is_a_read_only_value_that_matches_h5py(sample, starts):
    path, data, header, labels = sample
    k.io.write_h5sam(path, data, header, labels, starts)
    layout = k.io._read_h5sam_layout(path)
    with h5py.File(path, "r") as f:
        assert layout.shape == f["data"].shape and layout.chunk_rows == f["data"].chunks[0]
    assert layout.header == k.io.read_h5sam(path)[1]
    np.testing.assert_array_equal(layout.labels.labels, labels.labels)
    assert layout.labels.label_names == labels.label_names
    if starts is None:
        assert layout.starts is None
    else:
        np.testing.assert_array_equal(layout.starts, starts)
        assert layout.starts.dtype == np.int32
    for name in ("shape", "header", "starts"):
        with pytest.raises(AttributeError):
            setattr(layout, name, None)
