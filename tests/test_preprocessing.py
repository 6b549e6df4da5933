import copy

import numpy as np
import pytest
import scipy.ndimage
import scipy.signal

import _korvane as k
from samples import make_scan, raises_exactly

P = k.preprocessing
FS = 100e6

# Below 9 rows (5 for savgol) the row loops run on the calling thread; the
# larger matrices take the parallel path, with an odd row count so that the
# grouped loops (two-lane filters, eight-row FFT batches) end on a partial group.
ROWS = [4, 41]


def signals(rows, cols=300, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(cols)
    tone = np.sin(2 * np.pi * 0.05 * t) * 40
    return (tone + rng.normal(0, 10, (rows, cols)) + rng.normal(0, 20, (rows, 1))).astype(np.float32)


def assert_close(actual, expected, rtol=1e-5):
    """float32 results against a float64 reference, relative to the data's scale."""
    assert actual.dtype == np.float32 and actual.shape == expected.shape
    scale = max(1.0, float(np.max(np.abs(expected))))
    np.testing.assert_allclose(actual, expected, rtol=0, atol=rtol * scale)


# ---------------------------------------------------------------- against SciPy/NumPy

@pytest.mark.parametrize("rows", ROWS)
@pytest.mark.parametrize("cols", [300, 301])
def test_lp_and_bp_match_lfilter_with_butter(rows, cols):
    x = signals(rows, cols)
    b, a = scipy.signal.butter(3, 5e6 / (FS / 2))
    assert_close(P.lp(x, 5e6, FS), scipy.signal.lfilter(b, a, x.astype(np.float64), axis=1))
    b, a = scipy.signal.butter(3, [2e6 / (FS / 2), 8e6 / (FS / 2)], btype="band")
    assert_close(P.bp(x, 2e6, 8e6, FS), scipy.signal.lfilter(b, a, x.astype(np.float64), axis=1))


def test_lp_step_response_starts_at_b0_and_settles_at_one():
    step = np.ones((1, 400), np.float32)
    b, _ = scipy.signal.butter(3, 1e6 / (FS / 2))
    y = P.lp(step, 1e6, FS)[0]
    assert y[0] == pytest.approx(b[0], rel=1e-6)
    assert y[-1] == pytest.approx(1.0, abs=1e-5)
    assert y[5] < 0.5  # causal: the output lags the step


def reference_normalize(x, mode):
    x = x.astype(np.float64)
    if mode == "max":
        scale = np.abs(x).max(axis=1, keepdims=True)
        return x / np.where(scale == 0, 1, scale)
    if mode == "minmax":
        lo, hi = x.min(axis=1, keepdims=True), x.max(axis=1, keepdims=True)
        return (x - lo) / np.where(hi == lo, 1, hi - lo)
    mean, std = x.mean(axis=1, keepdims=True), x.std(axis=1, keepdims=True)
    return (x - mean) / np.where(std == 0, 1, std)


@pytest.mark.parametrize("rows", ROWS)
@pytest.mark.parametrize("mode", ["max", "minmax", "zscore"])
def test_normalize_matches_numpy(rows, mode):
    x = signals(rows, 257)
    x[0] = 3.5  # a constant row
    assert_close(P.normalize(x, mode), reference_normalize(x, mode))


@pytest.mark.parametrize("mode", ["max", "minmax", "zscore"])
@pytest.mark.parametrize("width", [1, 7, 64, 257])
def test_normalize_of_rows_with_nan_and_inf_matches_numpy(mode, width):
    # One NaN anywhere in a row (also in each SIMD lane and the tail) makes
    # NumPy's extremes NaN and the whole row NaN; infinities give 0 and NaN.
    x = signals(12, width)
    specials = [(1, 0, np.nan), (2, width // 2, np.nan), (3, width - 1, np.nan), (4, 0, np.inf),
                (5, width - 1, -np.inf), (6, 0, np.inf), (6, width - 1, -np.inf), (7, 0, np.nan), (7, width - 1, np.inf)]
    for row, column, value in specials:
        x[row, column] = value
    x[8] = np.nan
    x[9] = np.inf
    x[10, : min(4, width)] = np.nan
    with np.errstate(invalid="ignore", divide="ignore"):
        expected = reference_normalize(x, mode)
        if mode == "zscore":
            # The z-score's rule scales by 1 where the variance is NaN (an
            # infinity in the row): x - mean, where NumPy's std gives NaN.
            x64 = x.astype(np.float64)
            mean, variance = x64.mean(axis=1, keepdims=True), x64.var(axis=1, keepdims=True)
            expected = (x64 - mean) * np.where((variance == 0) | np.isnan(variance), 1, 1 / np.sqrt(variance))
    np.testing.assert_array_equal(P.normalize(x, mode), expected.astype(np.float32))


@pytest.mark.parametrize("row, mode, expected", [
    ([-4, 2], "max", [-1, 0.5]),
    ([0, 0], "max", [0, 0]),
    ([5, 5, 5], "minmax", [0, 0, 0]),
    ([1, 3], "zscore", [-1, 1]),
    ([7, 7], "zscore", [0, 0]),
])
def test_normalize_cases(row, mode, expected):
    np.testing.assert_array_equal(P.normalize(np.array([row], np.float32), mode), [expected])


def test_normalize_default_mode_is_minmax_and_modes_are_exact():
    x = signals(3, 50)
    np.testing.assert_array_equal(P.normalize(x), P.normalize(x, mode="minmax"))
    with raises_exactly(ValueError, r"^Unknown normalization mode: MAX$"):
        P.normalize(x, "MAX")


@pytest.mark.parametrize("rows", ROWS)
@pytest.mark.parametrize("window, order", [(5, 2), (7, 3), (11, 4), (3, 0), (1, 0), (301, 2)])
def test_savgol_matches_savgol_filter_interp(rows, window, order):
    x = signals(rows, 301)
    expected = scipy.signal.savgol_filter(x.astype(np.float64), window, order, axis=1, mode="interp")
    assert_close(P.savgol(x, window, order), expected, rtol=2e-5)


@pytest.mark.parametrize("window, order", [(5, 2), (4, 1), (6, 3), (8, 2), (2, 1)])
def test_savgol_keeps_polynomials_up_to_polyorder(window, order):
    # Even windows included: the fit weights apply in their own orientation,
    # so the interior agrees with the edge fits.
    t = np.linspace(-1, 1, 40)
    rows = np.array([np.polynomial.polynomial.polyval(t, np.arange(1, d + 2)) for d in range(order + 1)])
    x = (10 * rows).astype(np.float32)
    assert_close(P.savgol(x, window, order), x.astype(np.float64), rtol=1e-5)


def test_savgol_defaults_and_checks():
    x = signals(2, 20)
    np.testing.assert_array_equal(P.savgol(x), P.savgol(x, window_length=5, polyorder=2))
    interp = r"^If mode is 'interp', window_length must be less than or equal to the size of x\.$"
    with pytest.raises(ValueError, match=interp):
        P.savgol(x, 21, 2)
    with pytest.raises(ValueError, match=interp):  # checked before polyorder
        P.savgol(x, 21, 30)
    with pytest.raises(ValueError, match=r"^polyorder must be less than window_length\.$"):
        P.savgol(x, 5, 5)
    with pytest.raises(ValueError, match=r"^polyorder must be less than window_length\.$"):
        P.savgol(x, 0, 0)


def reference_medfilt(x, kernel):
    """Mirror padding and numpy's sort (NaN above every number)."""
    h = kernel // 2
    padded = np.pad(x.astype(np.float64), ((0, 0), (h, h)), mode="reflect")
    windows = np.lib.stride_tricks.sliding_window_view(padded, kernel, axis=1)
    return np.sort(windows, axis=-1)[..., h]


@pytest.mark.parametrize("rows", ROWS)
@pytest.mark.parametrize("kernel", [1, 3, 5, 9, 61])
def test_medfilt_matches_ndimage_mirror(rows, kernel):
    x = signals(rows, 31)
    expected = scipy.ndimage.median_filter(x, size=(1, kernel), mode="mirror")
    np.testing.assert_array_equal(P.medfilt(x, kernel), expected)


@pytest.mark.parametrize("kernel", [3, 5])
def test_medfilt_ranks_nan_above_numbers(kernel):
    x = signals(3, 12)
    x[0, [1, 4, 5]] = np.nan
    x[1, :] = np.nan
    x[2, -1] = np.nan
    np.testing.assert_array_equal(P.medfilt(x, kernel), reference_medfilt(x, kernel))


def test_medfilt_cases_and_checks():
    np.testing.assert_array_equal(P.medfilt(np.array([[1, 9, 2]], np.float32), 3), [[9, 2, 9]])
    x = signals(2, 10)
    np.testing.assert_array_equal(P.medfilt(x), P.medfilt(x, kernel_size=3))
    with pytest.raises(ValueError, match=r"^kernel_size must be odd$"):
        P.medfilt(x, 4)
    with pytest.raises(ValueError, match=r"^kernel_size must be odd$"):  # before the empty-row check
        P.medfilt(np.zeros((2, 0), np.float32), 0)
    # One reflection reaches at most 2 * scanlen - 1 samples.
    np.testing.assert_array_equal(P.medfilt(x, 19), reference_medfilt(x, 19))
    np.testing.assert_array_equal(P.medfilt(x[:, :3], 5), reference_medfilt(x[:, :3], 5))
    with pytest.raises(ValueError, match=r"^kernel_size must be at most 2\*scanlen - 1$"):
        P.medfilt(x, 21)
    with pytest.raises(ValueError, match=r"^kernel_size must be at most 2\*scanlen - 1$"):
        P.medfilt(np.ones((3, 1), np.float32), 3)


@pytest.mark.parametrize("start, end, columns", [(0, 0, slice(0, 10)), (2, 0, slice(2, 10)), (3, 7, slice(3, 7)),
                                                 (9, 10, slice(9, 10))])
def test_gate_copies_the_range(start, end, columns):
    x = signals(12, 10)
    y = P.gate(x, start, end)
    np.testing.assert_array_equal(y, x[:, columns])
    assert y.flags.c_contiguous and not np.shares_memory(x, y)


@pytest.mark.parametrize("start, end, text", [(5, 5, "[5:5]"), (0, 11, "[0:11]"), (11, 0, "[11:10]"),
                                              (6, 3, "[6:3]"), (12, 13, "[12:13]")])
def test_gate_rejects_bad_ranges(start, end, text):
    with pytest.raises(ValueError) as error:
        P.gate(signals(2, 10), start, end)
    assert str(error.value) == f"Invalid gate range {text} for signal length 10."


@pytest.mark.parametrize("rows", ROWS)
@pytest.mark.parametrize("cols", [2, 3, 300])
def test_detrend_matches_scipy(rows, cols):
    x = signals(rows, cols) + np.linspace(0, 50, cols, dtype=np.float32)
    assert_close(P.detrend(x), scipy.signal.detrend(x.astype(np.float64), axis=1))


def test_detrend_of_a_line_is_zero_and_of_one_column_the_input():
    line = (3 * np.arange(64, dtype=np.float32) - 7)[None].repeat(3, axis=0)
    np.testing.assert_allclose(P.detrend(line), 0, atol=1e-4)
    single = np.array([[1.5], [-2.0]], np.float32)
    y = P.detrend(single)
    np.testing.assert_array_equal(y, single)
    assert not np.shares_memory(y, single)


@pytest.mark.parametrize("rows", ROWS)
@pytest.mark.parametrize("cols", [1, 2, 3, 255, 256, 97])
def test_envelope_matches_abs_hilbert(rows, cols):
    x = signals(rows, cols)
    assert_close(P.envelope(x), np.abs(scipy.signal.hilbert(x.astype(np.float64), axis=1)))


def test_envelope_of_long_rows():
    # Long rows are transformed in smaller batches.
    x = signals(11, 70001)
    assert_close(P.envelope(x), np.abs(scipy.signal.hilbert(x.astype(np.float64), axis=1)))


def test_envelope_of_a_cosine_is_one():
    n = 128
    x = np.cos(2 * np.pi * 5 * np.arange(n) / n).astype(np.float32)[None]
    np.testing.assert_allclose(P.envelope(x), 1, atol=1e-6)
    np.testing.assert_array_equal(P.envelope(np.array([[-2.5]], np.float32)), [[2.5]])


@pytest.mark.parametrize("rows", ROWS)
@pytest.mark.parametrize("window", [1, 2, 4, 5, 8, 300])
def test_moving_average_matches_uniform_filter(rows, window):
    # The extra sample of an even window is on the right (origin -1 for ndimage).
    x = signals(rows, 300)
    expected = scipy.ndimage.uniform_filter1d(x.astype(np.float64), window, axis=1, mode="constant",
                                              origin=-1 if window % 2 == 0 else 0)
    assert_close(P.moving_average(x, window), expected)


def test_moving_average_cases():
    np.testing.assert_array_equal(P.moving_average(np.array([[3, 3, 3]], np.float32), 3), [[2, 3, 2]])
    short = signals(2, 4)
    y = P.moving_average(short, 5)
    np.testing.assert_array_equal(y, short)
    assert not np.shares_memory(y, short)
    with pytest.raises(ValueError, match="^moving_average: window must be at least 1$"):
        P.moving_average(short, 0)
    np.testing.assert_array_equal(P.moving_average(short), P.moving_average(short, window=5))


# ---------------------------------------------------------------- arguments and messages

@pytest.mark.parametrize("call", [
    lambda x: P.lp(x, 5e6, FS), lambda x: P.bp(x, 2e6, 8e6, FS), lambda x: P.savgol(x),
    lambda x: P.medfilt(x), lambda x: P.envelope(x)])
def test_empty_rows_fail(call):
    with pytest.raises(ValueError, match=r"^preprocessing: empty signal rows$"):
        call(np.zeros((3, 0), np.float32))


@pytest.mark.parametrize("call", [lambda x: P.normalize(x), P.detrend, lambda x: P.moving_average(x, 1),
                                  lambda x: P.moving_average(x)])
def test_empty_rows_pass_where_nothing_is_checked(call):
    assert call(np.zeros((3, 0), np.float32)).shape == (3, 0)


LP_MESSAGE = r"^butter_lowpass: cutoff must be in \(0, fs/2\)$"
BP_MESSAGE = r"^butter_bandpass: cutoffs must satisfy 0 < lo < hi < fs/2$"


@pytest.mark.parametrize("cutoff, fs", [(50e6, FS), (0.0, FS), (-1.0, FS), (np.nan, FS), (1e6, np.nan), (1e6, 0.0),
                                        (1e6, -FS), (1e6, np.inf)])
def test_lp_rejects_cutoffs_outside_the_band(cutoff, fs):
    with pytest.raises(ValueError, match=LP_MESSAGE):
        P.lp(signals(2, 20), cutoff, fs)


@pytest.mark.parametrize("lo, hi, fs", [(5e6, 5e6, FS), (8e6, 2e6, FS), (0.0, 2e6, FS), (2e6, 50e6, FS),
                                        (np.nan, 8e6, FS), (2e6, 8e6, np.nan), (2e6, 8e6, -FS)])
def test_bp_rejects_bad_cutoffs(lo, hi, fs):
    with pytest.raises(ValueError, match=BP_MESSAGE):
        P.bp(signals(2, 20), lo, hi, fs)


def test_lp_just_below_nyquist_is_accepted():
    assert P.lp(signals(2, 20), np.nextafter(50e6, 0), FS).shape == (2, 20)


def test_results_are_fresh_writable_float32_arrays():
    x = signals(10, 64)
    x.flags.writeable = False  # read-only inputs are accepted
    calls = [P.lp(x, 5e6, FS), P.bp(x, 2e6, 8e6, FS), P.normalize(x), P.savgol(x), P.medfilt(x), P.gate(x),
             P.detrend(x), P.envelope(x), P.moving_average(x)]
    for y in calls:
        assert y.dtype == np.float32 and y.shape == x.shape and y.flags.writeable and y.flags.c_contiguous
        assert not np.shares_memory(x, y)


def test_other_layouts_and_dtypes_are_converted():
    x = signals(6, 40)
    np.testing.assert_array_equal(P.envelope(x.astype(np.float64)), P.envelope(x))
    np.testing.assert_array_equal(P.medfilt(np.asfortranarray(x)), P.medfilt(x))
    np.testing.assert_array_equal(P.gate(x[:, ::2], 1, 5), x[:, 2:10:2])


@pytest.mark.parametrize("call", [
    lambda x: P.savgol(x, -1), lambda x: P.medfilt(x, -3), lambda x: P.gate(x, -1), lambda x: P.moving_average(x, -2),
    lambda x: P.savgol(x, 5.0), lambda x: P.lp(x, "1", FS), lambda x: P.envelope(x[0]), lambda x: P.normalize(x, None)])
def test_arguments_of_the_wrong_kind_raise_type_error(call):
    with pytest.raises(TypeError):
        call(signals(2, 20))


def test_keywords():
    x = signals(2, 30)
    np.testing.assert_array_equal(P.lp(data=x, cutoff=5e6, fs=FS), P.lp(x, 5e6, FS))
    np.testing.assert_array_equal(P.bp(x, cutoff_low=2e6, cutoff_high=8e6, fs=FS), P.bp(x, 2e6, 8e6, FS))
    np.testing.assert_array_equal(P.gate(x, end=7, start=2), x[:, 2:7])


# ---------------------------------------------------------------- the strategies of a dataset

@pytest.fixture
def pool():
    return k.SAMDataset([make_scan(rows=4, cols=5, scanlen=100)])


# One case per strategy, each keyword away from its default: the strategy
# must read the member its keyword names.
STRATEGY_KEYWORDS = {
    "lp": {"cutoff": 5e6, "fs": 1e8},
    "bp": {"cutoff_low": 1e6, "cutoff_high": 2e7, "fs": 1e8},
    "gate": {"start": 10, "end": 60},
    "savgol": {"window_length": 7, "polyorder": 3},
    "medfilt": {"kernel_size": 5},
    "normalize": {"mode": "zscore"},
    "detrend": {},
    "envelope": {},
    "moving_average": {"window": 9},
}


def test_every_strategy_has_a_case():
    assert list(STRATEGY_KEYWORDS) == list(k._choices["preprocess_strategy"])


@pytest.mark.parametrize("strategy", STRATEGY_KEYWORDS)
def test_every_name_of_a_strategy_gives_the_free_functions_rows(pool, strategy):
    kwargs = STRATEGY_KEYWORDS[strategy]
    x = pool.X.copy()
    expected = getattr(P, strategy)(x, **kwargs)
    np.testing.assert_array_equal(P._apply_strategy(x, strategy, **kwargs), expected)
    twin = copy.deepcopy(pool)
    pool.preprocess(strategy, **kwargs)
    twin._preprocess(strategy, **kwargs)
    np.testing.assert_array_equal(pool.X, expected)
    np.testing.assert_array_equal(twin.X, expected)


@pytest.mark.parametrize("strategy", STRATEGY_KEYWORDS)
def test_preprocess_refuses_every_keyword_its_strategy_does_not_read(pool, strategy):
    before = pool.X.copy()
    values = {name: value for case in STRATEGY_KEYWORDS.values() for name, value in case.items()}
    for name, value in values.items():
        if name in STRATEGY_KEYWORDS[strategy]:
            continue
        with pytest.raises(TypeError, match=rf"^preprocess\(\): '{strategy}' takes no keyword '{name}' "):
            pool.preprocess(strategy, **{name: value})
    np.testing.assert_array_equal(pool.X, before)
