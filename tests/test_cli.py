"""The korvane command, run as a user runs it (in a child process), and the
plotting module."""

import os
import subprocess
import sys

import h5py
import numpy as np
import pytest

import _korvane as k
import korvane as kv
from samples import make_scan

# The children import the same module and package as this process, from any folder.
SEARCH_PATH = os.pathsep.join([os.path.dirname(os.path.abspath(k.__file__)),
                               os.path.dirname(os.path.dirname(os.path.abspath(kv.__file__)))])


def korvane(*args, cwd=None, env_extra=None):
    env = dict(os.environ, PYTHONPATH=SEARCH_PATH, **(env_extra or {}))
    return subprocess.run([sys.executable, "-m", "korvane", *map(str, args)], capture_output=True, text=True,
                          cwd=cwd, env=env, timeout=120)


@pytest.fixture
def files(tmp_path):
    a = make_scan(4, 5, 200, labels=[0, 1] * 10, names=["healthy", "crack"])
    a.header.extra = {"operator": "ana"}
    a.starts = list(range(20))
    a.to_h5sam(tmp_path / "a.h5sam")
    make_scan(3, 5, 150, seed=2, labels=[0] * 14 + [1], names=["healthy", "Void"]).to_h5sam(tmp_path / "b.h5sam")
    return tmp_path


def test_help_everywhere():
    for args in [("--help",), ("info", "--help"), ("check", "--help"), ("convert", "--help"), ("cscan", "--help")]:
        result = korvane(*args)
        assert result.returncode == 0 and result.stdout.startswith("usage: korvane"), args
    assert korvane("--version").stdout.startswith("korvane ")


def test_version_and_config_name_the_libraries_in_use():
    import io

    # The child's thread count comes from its own environment, which earlier
    # tests (a Dask cluster sets OMP_NUM_THREADS) may have changed in this one.
    version = korvane("--version", env_extra={"OMP_NUM_THREADS": "3"}).stdout
    config = kv._config.config()
    assert f"HDF5 {config['hdf5']['version']} thread-safe" in version
    assert "3 threads" in version
    # The HDF5 this process loaded is the one korvane reports, not the one h5py carries.
    assert config["hdf5"]["version"].startswith("1.14.") and config["hdf5"]["threadsafe"]
    assert os.path.exists(config["hdf5"]["library"]) and os.path.exists(config["openmp"]["runtime"])
    assert config["openmp"]["version"][0].isdigit()
    out = io.StringIO()
    kv.show_config(out)
    lines = out.getvalue().splitlines()
    assert lines[0] == f"korvane: {kv.__version__}"
    assert f"hdf5: {config['hdf5']['version']} (thread-safe)" in lines


def test_show_config_names_the_python_and_the_module_build():
    import io
    import platform
    import sysconfig

    out = io.StringIO()
    kv.show_config(out)
    lines = out.getvalue().splitlines()
    at = lines.index(f"python: {platform.python_implementation()} {platform.python_version()}")
    assert lines[at + 1] == f"  executable: {sys.executable}"
    # The tests run the module built for this interpreter; an installed abi3
    # module says so instead (checked where the wheels are installed).
    assert lines[at + 2] == f"  module: {sysconfig.get_config_var('SOABI')}"
    assert lines[at + 3] == f"    file: {k.__file__}"


@pytest.mark.parametrize("file_name, abi", [
    ("_korvane.abi3.so", "abi3"),
    ("_korvane.cpython-310-x86_64-linux-gnu.so", "cpython-310-x86_64-linux-gnu"),
    ("/site-packages/_korvane.cpython-313-x86_64-linux-gnu.so", "cpython-313-x86_64-linux-gnu"),
    ("_korvane.so", "unknown"),
])
def test_module_abi_comes_from_the_file_name_the_import_system_chose(file_name, abi):
    assert kv._config._module_abi(file_name) == abi

def test_info_describes_scans_and_datasets(files):
    result = korvane("info", files / "a.h5sam")
    assert result.returncode == 0, result.stderr
    out = result.stdout
    for text in ["4 lines x 5 cols = 20 A-scans of 200 samples", "100 MHz (10 ns per sample), tzero 0 ns",
                 "10 um/pixel (0.05 x 0.04 mm)", '{"operator": "ana"}', "crack 10, healthy 10", "starts      20, 20 aligned",
                 "/data: (20, 200) int8, chunks",
                 "header      mode '', transducer_in '', transducer_through '', cellid '', downsample_factor 1, "
                 "interpolated False, quality True\n"]:
        assert text in out, text

    k.SAMDataset.convert_from_paths([str(files / "a.h5sam"), str(files / "b.h5sam")], str(files / "p.h5samd"))
    out = korvane("info", files / "p.h5samd").stdout
    assert "35 x 200 float32 from 2 cubes (4x5, 3x5)" in out and "Void 1, crack 10, healthy 24" in out


def test_convert_equals_the_library_and_shows_progress(files):
    result = korvane("convert", "a.h5sam", "b.h5sam", "-o", "cli.h5samd", "--pad-value", "-3", "--progress",
                     cwd=files)
    assert result.returncode == 0, result.stderr
    assert "wrote cli.h5samd: 35 signals x 200 samples from 2 files" in result.stdout
    assert "converting" in result.stderr  # the progress bar
    k.SAMDataset.convert_from_paths([str(files / "a.h5sam"), str(files / "b.h5sam")], str(files / "lib.h5samd"),
                                    pad_value=-3.0)
    with h5py.File(files / "cli.h5samd") as cli, h5py.File(files / "lib.h5samd") as lib:
        assert sorted(cli) == sorted(lib)
        for name in lib:
            assert np.array_equal(cli[name][()], lib[name][()]), name

    assert korvane("convert", "a.h5sam", "-o", "u.h5samd", "--unsupervised", "-q", cwd=files).returncode == 0
    assert k.SAMDataset.load(str(files / "u.h5samd")).unsupervised


def test_check_reports_one_line_per_file(files):
    (files / "broken.h5sam").write_bytes(b"not an HDF5 file at all")
    good = korvane("check", files / "a.h5sam", files / "b.h5sam")
    assert good.returncode == 0 and good.stdout.count("OK ") == 2
    bad = korvane("check", files / "a.h5sam", files / "broken.h5sam", files / "missing.h5sam", files / "x.txt")
    assert bad.returncode == 1 and "Traceback" not in bad.stdout + bad.stderr
    lines = bad.stdout.splitlines()
    assert len(lines) == 4 and lines[0].startswith("OK ")
    assert [line.split()[0] for line in lines[1:]] == ["DAMAGED", "MISSING", "DAMAGED"]
    assert "no such file" in lines[2] and "not a .h5sam or .h5samd file" in lines[3]
    assert korvane("check", files / "missing.h5sam").returncode == 1


@pytest.fixture
def mixed_pool(files):
    """A pool of a 100 MHz scan and a 50 MHz scan that starts 40 ns later, written by the command."""
    slow = make_scan(2, 5, 120, seed=3)
    slow.header.samplerate, slow.header.tzero = 50.0, 40
    slow.to_h5sam(files / "slow.h5sam")
    result = korvane("convert", "a.h5sam", "slow.h5sam", "-o", "mixed.h5samd", "-q", cwd=files)
    assert result.returncode == 0, result.stderr
    return files / "mixed.h5samd", result


def test_a_warning_is_the_commands_own_line(mixed_pool):
    _, result = mixed_pool
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("korvane convert: warning: "), result.stderr
    assert "100" in lines[0] and "50" in lines[0] and "cli.py" not in lines[0] and "Warning" not in lines[0]


def test_info_on_a_pool_shows_each_cubes_sampling(mixed_pool):
    path, _ = mixed_pool
    result = korvane("info", path)
    assert result.returncode == 0 and "sampling    100, 50 MHz, tzeros [0, 40] ns (per cube)" in result.stdout


def test_info_json_holds_what_info_shows(files, mixed_pool):
    import json

    scan = k.SAMScan.from_file(str(files / "a.h5sam"))
    record = json.loads(korvane("info", "--json", files / "a.h5sam").stdout)
    assert record["header"] == {name: getattr(scan.header, name) for name in k.SAMHeader._fields}
    assert record["extra"] == {"operator": "ana"} and record["a_scans"] == 20
    assert record["labels"] == {"names": ["healthy", "crack"], "counts": {"healthy": 10, "crack": 10}}
    assert record["starts"] == {"count": 20, "aligned": 20}
    with h5py.File(files / "a.h5sam") as f:
        assert [(d["name"], tuple(d["shape"]), tuple(d["chunks"])) for d in record["storage"]] == [
            ("data", f["data"].shape, f["data"].chunks)]

    path, _ = mixed_pool
    result = korvane("info", "--json", path)
    record = json.loads(result.stdout)
    assert (record["kind"], record["num_samples"], record["maxlen"]) == ("h5samd", 30, 200)
    assert record["cube_shapes"] == [[4, 5], [2, 5]] and record["scanlens"] == [200, 120]
    assert record["cube_samplerates"] == [100.0, 50.0] and record["cube_tzeros"] == [0, 40]
    assert record["Z"] is None and record["size_bytes"] == os.path.getsize(path)


@pytest.mark.parametrize("args, message", [
    (("info", "missing.h5sam"), "korvane info: error: missing.h5sam: no such file"),
    (("info", "a.h5sam.txt"), "not a .h5sam or .h5samd file"),
    (("info", "folder.h5sam"), "korvane info: error: folder.h5sam: is a directory, not a file"),
    (("cscan", "a.h5sam", "-o", "c.png", "--zgate", "0.3", "5000"),
     "Zgate length cannot be greater than scan length. (length=5000 is larger than scanlen="),
    # The library's own rule and words for every path.
    (("convert", "a.h5sam", "-o", "out.h5sam"), "korvane convert: error: Output path must end with .h5samd"),
    (("convert", "a.h5sam", "b.h5samd", "-o", "out.h5samd"),
     "korvane convert: error: Input path must be a .h5sam file: b.h5samd"),
    (("info", "pool.H5SAMD"), "korvane info: error: pool.H5SAMD: not a .h5sam or .h5samd file"),
    (("cscan", "pool.h5samd", "-o", "c.png"), "korvane cscan: error: File format not supported: pool.h5samd"),
    (("convert", "a.h5sam", "-o", "no/such/folder/out.h5samd"), "korvane convert: error: "),
    (("cscan", "a.h5sam", "-o", "c.png", "--cmap", "no-such-map"), "korvane cscan: error: 'no-such-map'"),
])
def test_user_mistakes_are_one_line_errors(files, args, message):
    (files / "a.h5sam.txt").write_text("")
    (files / "folder.h5sam").mkdir(exist_ok=True)
    for name in ("pool.H5SAMD", "pool.h5samd"):
        (files / name).write_text("")
    result = korvane(*args, cwd=files)
    assert result.returncode == 1
    assert message in result.stderr and len(result.stderr.strip().splitlines()) == 1, result.stderr
    assert "Traceback" not in result.stderr


@pytest.mark.parametrize("output, extra, message", [
    ("c.png", ("--zgate", "0.3", "99999999999999999999"),
     "korvane cscan: error: --zgate: zgate(): length 99999999999999999999 is out of range (allowed: "),
    ("/dev/full", (), "korvane cscan: error: /dev/full: cannot be written: No space left on device"),
    ("folder", (), "korvane cscan: error: folder: is a directory; -o takes the picture's file name"),
    ("c.bmp", (), "korvane cscan: error: c.bmp: -o takes a picture file ending with one of "),
    ("c.png", ("--dpi", "100000"), "korvane cscan: error: --dpi 100000 is out of range: from 10 to 1200"),
    ("c.png", ("--dpi", "0"), "korvane cscan: error: --dpi 0 is out of range: from 10 to 1200"),
])
def test_cscan_reports_a_picture_only_when_it_wrote_it(files, output, extra, message):
    if output == "/dev/full" and not os.path.exists(output):
        pytest.skip("no /dev/full here")
    (files / "folder").mkdir()
    before = sorted(os.listdir(files))
    result = korvane("cscan", "a.h5sam", "-o", output, *extra, cwd=files)
    assert result.returncode == 1 and result.stdout == "", result.stdout
    assert result.stderr.startswith(message) and len(result.stderr.strip().splitlines()) == 1, result.stderr
    assert sorted(os.listdir(files)) == before and os.listdir(files / "folder") == []


def test_cscan_writes_exactly_the_path_given(files):
    # Without an extension the picture is a PNG under that very name (not name.png).
    result = korvane("cscan", "a.h5sam", "-o", "picture", cwd=files)
    assert result.returncode == 0 and result.stdout == "wrote picture\n", result.stderr
    assert (files / "picture").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and not (files / "picture.png").exists()


def damaged_group(path):
    """The file with one byte of its first group B-tree signature flipped: h5py and korvane cannot list the group."""
    raw = bytearray(open(path, "rb").read())
    at = raw.find(b"TREE")
    raw[at] ^= 0x20
    damaged = path.with_name("damaged" + path.suffix)
    damaged.write_bytes(raw)
    return damaged.name


@pytest.mark.parametrize("kind", [".h5sam", ".h5samd"])
def test_info_on_a_damaged_file_is_one_line(files, kind):
    source = files / "a.h5sam"
    if kind == ".h5samd":
        k.SAMDataset([k.SAMScan.from_file(str(source))]).save(str(files / "pool.h5samd"))
        source = files / "pool.h5samd"
    name = damaged_group(source)
    result = korvane("info", name, cwd=files)
    assert result.returncode == 1 and "Traceback" not in result.stderr
    assert result.stderr.startswith("korvane info: error: ") and name in result.stderr
    assert len(result.stderr.strip().splitlines()) == 1, result.stderr


@pytest.mark.parametrize("error", [RuntimeError("wrong B-tree signature"), KeyError("X"), OSError(5, "I/O error"),
                                   ValueError("bad")])
def test_info_names_the_file_for_any_failure_of_h5py(files, monkeypatch, capsys, error):
    import h5py

    from korvane import cli

    def failing(*args, **kwargs):
        raise error

    monkeypatch.setattr(h5py, "File", failing)
    assert cli.main(["info", str(files / "a.h5sam")]) == 1
    line = capsys.readouterr().err
    assert line.startswith(f"korvane info: error: {files / 'a.h5sam'}: cannot be read: ") and line.count("\n") == 1


def test_info_keeps_the_traceback_of_its_own_faults(files, monkeypatch):
    from korvane import cli

    def broken(header):
        raise AttributeError("a fault of the command itself")

    monkeypatch.setattr(cli, "_header_line", broken)
    with pytest.raises(AttributeError):
        cli.main(["info", str(files / "a.h5sam")])


def test_usage_mistakes_exit_with_status_2(files):
    result = korvane("cscan", files / "a.h5sam")  # no -o
    assert result.returncode == 2 and "required: -o/--output" in result.stderr


@pytest.mark.parametrize("extra", [(), ("--window", "0", "200"), ("--zgate", "0.1", "20"),
                                   ("--window", "0", "400", "--zgate", "0.1", "10")])
def test_cscan_writes_a_png(files, extra):
    result = korvane("cscan", "a.h5sam", "-o", "a.png", "--mode", "power", "--cmap", "gray", *extra, cwd=files)
    assert result.returncode == 0, result.stderr
    assert (files / "a.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


# ----------------------------------------------------------------- plot

def test_plots_have_physical_axes_and_colour_bars():
    pytest.importorskip("matplotlib")
    from matplotlib.figure import Figure

    from korvane import plot

    scan = make_scan(4, 5, 200, resolution=250.0)
    scan.header.tzero = 20000  # 20 us: the time axes switch to us
    figure = Figure()
    ax = figure.add_subplot()
    image = plot.cscan(scan, "max", ax=ax)
    assert np.array_equal(image.get_array(), scan.cscan("max"))
    assert image.get_extent() == [0.0, 1.25, 1.0, 0.0]  # 5 x 4 pixels of 0.25 mm, line 0 on top
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("x (mm)", "y (mm)")
    assert len(figure.axes) == 2 and "peak amplitude" in figure.axes[1].get_ylabel()  # the colour bar

    ax = Figure().add_subplot()
    image = plot.bscan(scan, -1, ax=ax)
    assert np.array_equal(image.get_array(), scan.data[15:20].T)
    assert ax.get_ylabel() == "time (µs)" and image.get_extent()[0:2] == [0.0, 1.25]

    ax = Figure().add_subplot()
    line = plot.ascan(scan, (1, 2), ax=ax)
    assert np.array_equal(line.get_ydata(), scan[1, 2])
    # Sampling instants in us: tzero + k * 1000 / samplerate ns.
    np.testing.assert_allclose(line.get_xdata(), (20000 + np.arange(200) * 1000.0 / scan.header.samplerate) / 1000.0)
    with pytest.raises(IndexError):
        plot.bscan(scan, 4)


def test_ascans_on_one_axes_are_all_named():
    pytest.importorskip("matplotlib")
    from matplotlib.figure import Figure

    from korvane import plot

    scan = make_scan(4, 5, 50)
    ax = Figure().add_subplot()
    plot.ascan(scan, (1, 2), ax=ax)
    assert ax.get_title() == "A-scan (1, 2)" and ax.get_legend() is None  # one curve: its title says it
    plot.ascan(scan, 7, ax=ax)
    ax.plot([0, 1], [0, 1])  # a curve of the user's own is no A-scan of the title
    plot.ascan(scan, (3, 0), ax=ax, label="reference")
    assert ax.get_title() == "A-scans (1, 2), 7, (3, 0)"
    assert [t.get_text() for t in ax.get_legend().get_texts()][:2] == ["A-scan (1, 2)", "A-scan 7"]
    assert "reference" in [t.get_text() for t in ax.get_legend().get_texts()]


def test_plot_without_matplotlib_says_how_to_get_it():
    code = ("import sys; sys.modules['matplotlib'] = None\n"
            "try:\n    import korvane.plot\nexcept ImportError as e:\n    print(e)")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout.strip() == "korvane.plot needs matplotlib: pip install 'korvane[plot]'"


def pixel_centres(image):
    """Times of the rows of a B-scan image, from its extent (top row first)."""
    left, right, bottom, top = image.get_extent()
    height = image.get_array().shape[0]
    return top + (np.arange(height) + 0.5) * (bottom - top) / height


@pytest.mark.parametrize("gate", [False, True])
def test_ascan_and_bscan_share_the_sampling_times(gate):
    pytest.importorskip("matplotlib")
    from matplotlib.figure import Figure

    from korvane import plot

    scanlen, samplerate, tzero = 100, 500.0, 300
    data = np.zeros((4, scanlen), np.int8)
    for j in range(4):
        data[j, 10 + 5 * j] = 100 - j  # an echo that arrives later along the line
    header = k.SAMHeader(scanspline=4, nlines=1, scanlen=scanlen, samplerate=samplerate, tzero=tzero,
                         resolution=1.0)
    scan = k.SAMScan.from_data(data, header)
    if gate:
        scan = scan.zgate(0.5, 20)
        assert list(scan.starts) == [10, 15, 20, 25]
    starts = np.zeros(4, int) if scan.starts is None else np.asarray(scan.starts)
    image = plot.bscan(scan, 0, ax=Figure().add_subplot())
    centres = pixel_centres(image)
    columns = np.ma.filled(image.get_array(), np.nan)
    for j in range(4):
        line = plot.ascan(scan, (0, j), ax=Figure().add_subplot())
        expected = tzero + (starts[j] + np.arange(scan.header.scanlen)) * 1000.0 / samplerate
        np.testing.assert_allclose(line.get_xdata(), expected)
        drawn = ~np.isnan(columns[:, j])
        np.testing.assert_allclose(centres[drawn], expected)
        np.testing.assert_array_equal(columns[drawn, j], line.get_ydata())
        # The echo is drawn at the same time in both pictures.
        echo_time = tzero + (10 + 5 * j) * 1000.0 / samplerate
        assert line.get_xdata()[np.argmax(line.get_ydata())] == pytest.approx(echo_time)
