import numpy as np
import pytest
import scipy.stats

import _korvane as k

u = k.utils
RNG = np.random.default_rng(7)


def matrix(rows, cols, low=0.0, high=1.0):
    return RNG.uniform(low, high, (rows, cols)).astype(np.float32)


# ---------------------------------------------------------------- NumPy references

def entropy_reference(psd, base):
    out = np.zeros(len(psd))
    for r, row in enumerate(psd.astype(np.float64)):
        total = row.sum()
        if total != 0 and not np.isnan(total):
            p = row / total
            p = p[p > 0]
            out[r] = -(p * np.log(p)).sum() / np.log(base)
    return out


def flatness_reference(psd):
    x = psd.astype(np.float64)
    mean = x.mean(axis=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        value = np.exp(np.log(x + 1e-10).mean(axis=1)) / mean
    return np.where(mean != 0, value, 0.0)


def centroid_reference(freqs, psd):
    weighted = (psd * freqs).astype(np.float64).sum(axis=1)
    total = psd.astype(np.float64).sum(axis=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(total != 0, weighted / total, 0.0)


def energy_ratio_reference(freqs, psd, critical):
    x = psd.astype(np.float64)
    below = x[:, freqs < critical].sum(axis=1)
    rest = x[:, ~(freqs < critical)].sum(axis=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(below != 0, rest / below, 0.0)


# ---------------------------------------------------------------- kurt

@pytest.mark.parametrize("rows", [3, 50])  # serial and parallel row loops
def test_kurt_matches_scipy(rows):
    data = (RNG.standard_normal((rows, 257)) ** 3).astype(np.float32)
    got = u.kurt(data)
    assert got.dtype == np.float64 and got.shape == (rows,)
    ref = scipy.stats.kurtosis(data.astype(np.float64), axis=1, fisher=False, bias=True)
    np.testing.assert_allclose(got, ref, rtol=1e-12)


def test_kurt_edge_rows():
    assert u.kurt(np.array([[0, 0, 1, 1]], np.float32))[0] == pytest.approx(1.0)
    assert u.kurt(np.array([[1, 2, 3, 4, 100]], np.float32))[0] > 3
    assert np.isnan(u.kurt(np.full((2, 6), 4.5, np.float32))).all()
    assert np.isnan(u.kurt(np.zeros((3, 0), np.float32))).all()
    assert u.kurt(np.zeros((0, 5), np.float32)).shape == (0,)


# ---------------------------------------------------------------- time_index

@pytest.mark.parametrize("tzero, delta_t, num, expected", [
    (0.0, 1.0, 5, [0.0, 0.25, 0.5, 0.75, 1.0]),
    (3.5, 9.0, 1, [3.5]),
    (3.5, 9.0, 0, []),
    (-2.0, 4.0, 3, [-2.0, 0.0, 2.0]),
])
def test_time_index_points(tzero, delta_t, num, expected):
    t = u.time_index(tzero, delta_t, num)
    assert t.dtype == np.float64
    np.testing.assert_array_equal(t, expected)


def test_time_index_spans_like_linspace_and_refuses_negative_counts():
    t = u.time_index(tzero=1e-6, delta_t=2e-6, num=1001)
    np.testing.assert_allclose(t, np.linspace(1e-6, 3e-6, 1001), rtol=1e-14)
    with pytest.raises(TypeError):
        u.time_index(0.0, 1.0, -1)


# ---------------------------------------------------------------- fft_spec

@pytest.mark.parametrize("n, d", [(1, 1.0), (4, 1.0), (1000, 0.5), (1023, 1e-8)])
def test_fft_spec_matches_numpy(n, d):
    x = (RNG.standard_normal(n) * 50).astype(np.float32)
    magnitude, freqs = u.fft_spec(x, d)
    assert magnitude.dtype == freqs.dtype == np.float64
    np.testing.assert_allclose(magnitude, np.abs(np.fft.rfft(x.astype(np.float64))), rtol=1e-12, atol=1e-9)
    np.testing.assert_allclose(freqs, np.fft.rfftfreq(n, d), rtol=1e-14)


# Long even signals go through the parallel four-step transform when n / 2 has
# a factor of at least 16 up to its square root (a power of two, a product of
# small primes); odd lengths and 2 * prime take the single transform.
@pytest.mark.parametrize("n", [1 << 17, 2 * 3 * 3 * 5 * 5 * 7 * 7 * 11, 2 * 16 * 4099, 2 * 65537, 100001])
def test_fft_spec_of_long_signals_matches_numpy(n):
    x = (RNG.standard_normal(n) * 50 + 20).astype(np.float32)
    x[n // 3] = 3000.0  # a spike spreads over every bin
    magnitude, freqs = u.fft_spec(x, 1e-8)
    expected = np.abs(np.fft.rfft(x.astype(np.float64)))
    np.testing.assert_allclose(magnitude, expected, rtol=1e-12, atol=1e-12 * expected.max())
    np.testing.assert_array_equal(freqs, np.fft.rfftfreq(n, 1e-8))


def test_fft_spec_small_and_empty_signals():
    magnitude, freqs = u.fft_spec(np.ones(4, np.float32))
    np.testing.assert_array_equal(magnitude, [4.0, 0.0, 0.0])
    np.testing.assert_array_equal(freqs, [0.0, 0.25, 0.5])
    magnitude, freqs = u.fft_spec(np.zeros(0, np.float32), d=0.1)
    assert magnitude.shape == freqs.shape == (0,)
    assert magnitude.dtype == freqs.dtype == np.float64
    with pytest.raises(TypeError):
        u.fft_spec(np.ones((2, 4), np.float32))


# ---------------------------------------------------------------- spectral descriptors

@pytest.mark.parametrize("rows", [4, 40])
def test_descriptors_match_numpy(rows):
    psd = matrix(rows, 129)
    psd[0, ::3] = 0.0  # empty bins
    freqs = np.linspace(0, 5e6, 129, dtype=np.float32)
    np.testing.assert_allclose(u.spectral_entropy(psd), entropy_reference(psd, 2.0), rtol=1e-12)
    np.testing.assert_allclose(u.spectral_entropy(psd, base=np.e), entropy_reference(psd, np.e), rtol=1e-12)
    np.testing.assert_allclose(u.spectral_flatness(psd), flatness_reference(psd), rtol=1e-12)
    np.testing.assert_allclose(u.spectral_centroid(freqs, psd), centroid_reference(freqs, psd), rtol=1e-12)
    np.testing.assert_allclose(u.spectral_energy_ratio(freqs, psd, 1.7e6),
                               energy_ratio_reference(freqs, psd, 1.7e6), rtol=1e-12)


def spectra(kind, rows, cols):
    """Power-like rows of one kind: the vectorized paths and their fallbacks."""
    rng = np.random.default_rng(cols)
    if kind == "wide range":  # every binade a float32 has, where the logarithm's reduction differs
        return (10.0 ** rng.uniform(-37, 37, (rows, cols))).astype(np.float32)
    if kind == "sparse":
        return (rng.exponential(1.0, (rows, cols)) * (rng.random((rows, cols)) < 0.3)).astype(np.float32)
    if kind == "mixed signs":  # positive totals with negative bins, and one negative total
        x = rng.normal(0.3, 1.0, (rows, cols)).astype(np.float32)
        x[0] = -np.abs(x[0])
        return x
    if kind == "infinite bin":
        x = rng.exponential(1.0, (rows, cols)).astype(np.float32)
        x[:, cols // 2] = np.inf
        return x
    return rng.exponential(1.0, (rows, cols)).astype(np.float32)


@pytest.mark.parametrize("cols", [1, 3, 4, 17, 63, 64, 65, 257, 1000])
@pytest.mark.parametrize("kind", ["exponential", "wide range", "sparse", "mixed signs", "infinite bin"])
def test_descriptors_match_numpy_in_float64(kind, cols):
    psd = spectra(kind, 12, cols)
    freqs = np.sort(np.random.default_rng(1).uniform(0, 5e6, cols)).astype(np.float32)
    with np.errstate(all="ignore"):
        # An entropy near 0 (one bin holding nearly all power) is a difference
        # of terms near 1: both sides carry an absolute error of about 1e-16.
        np.testing.assert_allclose(u.spectral_entropy(psd), entropy_reference(psd, 2.0), rtol=1e-12, atol=1e-14)
        np.testing.assert_allclose(u.spectral_flatness(psd), flatness_reference(psd), rtol=1e-12)
        np.testing.assert_allclose(u.spectral_centroid(freqs, psd), centroid_reference(freqs, psd), rtol=1e-12)
        critical = float(freqs[cols // 3])
        np.testing.assert_allclose(u.spectral_energy_ratio(freqs, psd, critical),
                                   energy_ratio_reference(freqs, psd, critical), rtol=1e-12)


def test_energy_ratio_of_interleaved_bands():
    psd = spectra("exponential", 10, 101)
    freqs = np.where(np.arange(101) % 7 < 3, 1.0, 9.0).astype(np.float32)  # many short runs of each band
    np.testing.assert_allclose(u.spectral_energy_ratio(freqs, psd, 5.0), energy_ratio_reference(freqs, psd, 5.0),
                               rtol=1e-12)


@pytest.mark.parametrize("offset", [0.0, 1e3, -5e4])
@pytest.mark.parametrize("cols", [5, 16, 1023])
def test_kurt_is_centred_in_float64(offset, cols):
    data = (RNG.standard_normal((11, cols)) ** 3 + offset).astype(np.float32)
    ref = scipy.stats.kurtosis(data.astype(np.float64), axis=1, fisher=False, bias=True)
    np.testing.assert_allclose(u.kurt(data), ref, rtol=1e-11)


def test_entropy_of_positive_rows_is_shannons():
    psd = matrix(3, 50, 0.1, 2.0)
    ref = scipy.stats.entropy(psd.astype(np.float64), base=3.0, axis=1)
    np.testing.assert_allclose(u.spectral_entropy(psd, 3.0), ref, rtol=1e-12)


@pytest.mark.parametrize("row, entropy, flatness", [
    ([1, 1, 1, 1], 2.0, 1.0),
    ([0, 0, 5, 0], 0.0, None),
    ([0, 0, 0, 0], 0.0, 0.0),
    ([np.nan, 1, 1, 1], 0.0, 0.0),  # NaN sums count as zero
])
def test_entropy_and_flatness_edge_rows(row, entropy, flatness):
    psd = np.array([row], np.float32)
    assert u.spectral_entropy(psd, 2.0)[0] == pytest.approx(entropy)
    if flatness is not None:
        assert u.spectral_flatness(psd)[0] == pytest.approx(flatness, rel=1e-9)


@pytest.mark.parametrize("row, expected", [([0, 1, 1], 15.0), ([0, 0, 0], 0.0), ([np.nan, 1, 1], 0.0)])
def test_centroid_edge_rows(row, expected):
    freqs = np.array([0, 10, 20], np.float32)
    assert u.spectral_centroid(freqs, np.array([row], np.float32))[0] == expected


@pytest.mark.parametrize("freqs, critical, expected", [
    ([0, 10, 20, 30], 10.0, 3.0),
    ([0, 10, 20, 30], 0.0, 0.0),  # nothing below
    ([0, 10, 20, 30], 100.0, 0.0),  # nothing at or above
    ([0, np.nan, 20, 30], 15.0, 3.0),  # a NaN frequency is not below
])
def test_energy_ratio_edge_rows(freqs, critical, expected):
    psd = np.ones((2, 4), np.float32)
    np.testing.assert_array_equal(
        u.spectral_energy_ratio(np.array(freqs, np.float32), psd, critical), [expected, expected])


@pytest.mark.parametrize("name", ["spectral_centroid", "spectral_energy_ratio"])
def test_frequency_count_must_match_columns(name):
    args = (np.zeros(2, np.float32), np.ones((4, 3), np.float32)) + ((1.0,) if name == "spectral_energy_ratio" else ())
    with pytest.raises(ValueError, match=f"^{name}: freqs/psd length mismatch$"):
        getattr(u, name)(*args)


# ---------------------------------------------------------------- conversion and surface

def test_inputs_are_read_in_place_or_converted():
    psd = matrix(5, 20)
    expected = u.spectral_flatness(psd)
    readonly = psd.copy()
    readonly.flags.writeable = False
    np.testing.assert_array_equal(u.spectral_flatness(readonly), expected)
    np.testing.assert_allclose(u.spectral_flatness(psd.astype(np.float64)), expected)
    np.testing.assert_array_equal(u.spectral_flatness(np.asfortranarray(psd)), expected)
    with pytest.raises(TypeError):
        u.spectral_flatness(psd[0])


def test_results_are_fresh_writable_arrays():
    first = u.kurt(matrix(3, 8))
    first[:] = 0
    assert first.flags.writeable
    magnitude, freqs = u.fft_spec(np.ones(8, np.float32))
    magnitude[0] = -1
    assert u.fft_spec(np.ones(8, np.float32))[0][0] == 8.0


def test_energy_ratio_keywords():
    psd = np.ones((1, 2), np.float32)
    freqs = np.array([0, 1], np.float32)
    assert u.spectral_energy_ratio(freqs=freqs, psd=psd, critical_freq=1.0)[0] == 1.0
