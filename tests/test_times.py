"""One time convention: every sample keeps the time it was recorded at,
``tzero + (s + k) * 1000 / samplerate`` ns, through Z-gates, time windows
and crops, through the gate that follows the surface, in ``sample_times``
and in the plots; ``time()``/``timescale``
keep the header's span axis."""

import itertools

import numpy as np
import pytest

import korvane as kv

RATE, TZERO, SCANLEN, COLS, LINES = 100.0, 1000, 400, 4, 3  # 10 ns per sample
SURFACE, DEFECT = 120, 60  # the gate finds the surface echo; the defect echo stays below its level


def echo_positions(aligned):
    """Sample of the surface echo and of the defect echo in each signal, as recorded."""
    signals = np.arange(LINES * COLS)
    surface = np.full(signals.size, 50) if aligned else 50 + 3 * signals
    return surface, surface + 40 + signals


def recorded_scan(aligned):
    surface, defect = echo_positions(aligned)
    data = np.zeros((LINES * COLS, SCANLEN), np.int8)
    rows = np.arange(data.shape[0])
    data[rows, surface] = SURFACE
    data[rows, defect] = DEFECT
    return kv.SAMScan.from_data(data, kv.SAMHeader(COLS, LINES, SCANLEN, RATE, TZERO, 25.0))


def recorded_defect_times(aligned):
    return TZERO + echo_positions(aligned)[1] * (1000.0 / RATE)


CROP = (1, 3, 1, 3)  # lines 1..2, columns 1..2


def kept_signals(cropped):
    if not cropped:
        return np.arange(LINES * COLS)
    l0, l1, c0, c1 = CROP
    return np.array([line * COLS + col for line in range(l0, l1) for col in range(c0, c1)])


GATES = {
    "zgate": ("zgate", 0.7, 150),
    # from 100 ns before each surface echo: the gate begins 10 samples early
    "surface": ("surface_gate", -100.0, 1400.0, 0.7),
}


def processed(scan, gate, window, crop, inplace):
    def step(name, *args):
        nonlocal scan
        if inplace:
            getattr(scan, name)(*args, inplace=True)
        else:
            scan = getattr(scan, name)(*args)

    if inplace:
        scan = scan.copy()
    if gate:
        step(*GATES[gate])
    if window:
        # samples 20 to 139 of the header's axis: every defect echo stays inside
        step("time_window", scan.header.tzero + 200.0, scan.header.tzero + 1400.0)
    if crop:
        step("crop", *CROP)
    return scan


COMBINATIONS = list(itertools.product([None, *GATES], *[[False, True]] * 4))


def combination_id(combination):
    gate, *switches = combination
    names = [gate] if gate else []
    names += [n for n, on in zip(["window", "crop", "aligned", "inplace"], switches) if on]
    return "-".join(names) or "plain"


@pytest.mark.parametrize("gate, window, crop, aligned, inplace", COMBINATIONS,
                         ids=[combination_id(c) for c in COMBINATIONS])
def test_an_echo_keeps_its_recorded_time(gate, window, crop, aligned, inplace):
    scan = processed(recorded_scan(aligned), gate, window, crop, inplace)
    expected = recorded_defect_times(aligned)[kept_signals(crop)]
    data = np.asarray(scan.data)
    assert data.shape[0] == expected.size
    every = scan.sample_times()
    for j, time in enumerate(expected):
        k = int(np.flatnonzero(data[j] == DEFECT)[0])
        assert scan.sample_times(j)[k] == pytest.approx(time)
        assert (every[j] if every.ndim == 2 else every)[k] == pytest.approx(time)


@pytest.fixture(scope="module")
def pyplot():
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    yield plt
    plt.close("all")


@pytest.mark.parametrize("gate, window, crop", list(itertools.product([None, *GATES], [False, True], [False, True])))
def test_plots_draw_an_echo_at_its_recorded_time(pyplot, gate, window, crop):
    from korvane import plot

    scan = processed(recorded_scan(aligned=False), gate, window, crop, inplace=False)
    expected = recorded_defect_times(aligned=False)[kept_signals(crop)]
    data = np.asarray(scan.data)
    nlines, cols = scan.shape
    for j in range(data.shape[0]):
        curve = plot.ascan(scan, j, ax=pyplot.subplots()[1])
        k = int(np.flatnonzero(curve.get_ydata() == DEFECT)[0])
        assert curve.get_xdata()[k] == pytest.approx(expected[j])
    image = plot.bscan(scan, line=nlines - 1, ax=pyplot.subplots()[1], colorbar=False)
    pixels = np.asarray(image.get_array())
    _, _, bottom, top = image.get_extent()
    step = (bottom - top) / pixels.shape[0]
    for col in range(cols):
        row = int(np.flatnonzero(pixels[:, col] == DEFECT)[0])
        assert top + (row + 0.5) * step == pytest.approx(expected[(nlines - 1) * cols + col])
    pyplot.close("all")


def test_time_window_moves_the_starts_and_keeps_tzero():
    data = np.zeros((6, 100), np.int8)
    scan = kv.SAMScan.from_data(data, kv.SAMHeader(3, 2, 100, 100.0, 50, 25.0), starts=[0, 5, -1, 7, 0, 2])
    window = scan.time_window(250.0, 500.0)  # samples 20 to 44 of the header's axis
    assert window.scanlen == 25 and window.header.tzero == 50
    assert window.starts.tolist() == [20, 25, -1, 27, 20, 22]
    scan.time_window(250.0, 500.0, inplace=True)
    assert scan.starts.tolist() == [20, 25, -1, 27, 20, 22] and scan.header.tzero == 50
    # The underscore forms keep their own rule: no starts, tzero moved.
    plain = kv.SAMScan.from_data(data, kv.SAMHeader(3, 2, 100, 100.0, 50, 25.0), starts=[0, 5, -1, 7, 0, 2])
    selected = plain._time_range_select(250.0, 500.0)
    assert selected.starts is None and selected.header.tzero == 250


@pytest.mark.parametrize("rate, begin", [(3.0, 7), (0.7, 2), (100.0, 20)])
def test_time_window_keeps_fractions_of_a_ns(rate, begin):
    # tzero holds whole ns; a window starting a fraction of a ns later records it in starts.
    data = np.zeros((6, 50), np.int8)
    data[:, begin + 3] = DEFECT
    scan = kv.SAMScan.from_data(data, kv.SAMHeader(3, 2, 50, rate, 40, 25.0))
    recorded = 40 + (begin + 3) * 1000.0 / rate
    window = scan.time_window(40 + begin * 1000.0 / rate, 40 + 40 * 1000.0 / rate)
    k = int(np.flatnonzero(np.asarray(window.data)[0] == DEFECT)[0])
    assert window.sample_times(0)[k] == pytest.approx(recorded, rel=1e-12)
    whole = (begin * 1000.0 / rate).is_integer()
    assert (window.starts is None) == whole


def test_time_window_refuses_starts_that_do_not_fit():
    data = np.zeros((6, 100), np.int8)
    scan = kv.SAMScan.from_data(data, kv.SAMHeader(3, 2, 100, 100.0, 0, 25.0), starts=[2**31 - 10] * 6)
    with pytest.raises(OverflowError, match="32 bits"):
        scan.time_window(200.0, 500.0)
    short = kv.SAMScan.from_data(data, kv.SAMHeader(3, 2, 100, 100.0, 0, 25.0), starts=[0, 1])
    with pytest.raises(ValueError):
        short.time_window(200.0, 500.0)


@pytest.mark.parametrize("scanlen, rate, tzero", [(1000, 500.0, 0), (7, 3.0, -20), (1, 100.0, 5), (2, 250.0, 40)])
def test_sample_times_and_the_span_axis_side_by_side(scanlen, rate, tzero):
    header = kv.SAMHeader(3, 2, scanlen, rate, tzero, 25.0)
    instants = tzero + np.arange(scanlen) * 1000.0 / rate
    np.testing.assert_allclose(header.sample_times(), instants)
    np.testing.assert_allclose(header.sample_times(3), instants[:3] if scanlen >= 3 else tzero + np.arange(3) * 1000.0 / rate)
    span = np.linspace(tzero, tzero + scanlen * 1000.0 / rate, scanlen) if scanlen > 1 else np.array([float(tzero)])
    np.testing.assert_allclose(header.time(), span)
    scan = kv.SAMScan.from_data(np.zeros((6, scanlen), np.int8), header)
    np.testing.assert_allclose(scan.sample_times(), instants)
    np.testing.assert_allclose(scan.timescale, span)


@pytest.mark.parametrize("call, error", [
    (lambda scan: scan.sample_times(6), IndexError),
    (lambda scan: scan.sample_times(-7), IndexError),
    (lambda scan: scan.sample_times(1.0), TypeError),
    (lambda scan: scan.header.sample_times(-1), ValueError),
    (lambda scan: scan.header.sample_times("3"), TypeError),
    (lambda scan: kv.SAMHeader(3, 2, 10, 0.0, 0, 25.0).sample_times(), ValueError),
])
def test_sample_times_refusals(call, error):
    scan = kv.SAMScan.from_data(np.zeros((6, 10), np.int8), kv.SAMHeader(3, 2, 10, 100.0, 0, 25.0))
    with pytest.raises(error):
        call(scan)


def test_sample_times_do_not_load_a_deferred_scan(tmp_path):
    path = str(tmp_path / "gated.h5sam")
    kv.SAMScan.from_data(np.zeros((6, 10), np.int8), kv.SAMHeader(3, 2, 10, 100.0, 0, 25.0),
                         starts=[0, 1, 2, 3, 4, -1]).to_h5sam(path)
    scan = kv.SAMScan.from_file(path, mmap=True)
    times = scan.sample_times()
    assert not scan.loaded
    assert times.shape == (6, 10) and times[3, 0] == 30.0 and times[5, 0] == 0.0
