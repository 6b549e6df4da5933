/*
 * Registers seven numeric functions on the given module: kurtosis, an equally spaced time axis, a
 * one-sided magnitude spectrum and four per-row features of a PSD matrix. Each binding takes its
 * arrays as input_matrix or input_vector arguments and turns them into views with as_view or
 * as_span. It then calls the matching dsp function inside released and passes the returned
 * container to fresh_array, which gives the value returned to Python. The docstrings are raw
 * strings in an anonymous namespace, and nb::sig gives every function an explicit Python signature
 * with float32 array inputs and float64 array outputs.
 */
#include <cstddef>
#include <span>

#include "bindings/convert.hpp"
#include "bindings/register.hpp"
#include "bindings/release.hpp"
#include "dsp/features.hpp"
#include "dsp/stft_psd.hpp"

namespace korvane::bindings {
namespace {

// Pearson kurtosis is the fourth central moment over the squared variance, so a large normal
// sample lands near 3, which the rounded example shows for both rows.
constexpr const char* kurt_doc = R"(Kurtosis of each signal (rows of ``data``).

Pearson's definition with population moments, not the excess kurtosis: a
normal distribution gives 3. A constant or empty row gives NaN.

Parameters
----------
data : numpy.ndarray
    float32 array of shape (n_signals, scanlen).

Returns
-------
numpy.ndarray
    float64 array of shape (n_signals,).

Raises
------
TypeError
    If ``data`` is not a 2-D array of numbers.

Examples
--------
>>> x = np.random.default_rng(0).normal(size=(2, 100_000)).astype(np.float32)
>>> np.round(kv.utils.kurt(x), 1)
array([3., 3.]))";

// The step is delta_t / (num - 1): for tzero 0, delta_t 1 and num 5 it is 1 / 4 = 0.25, giving the
// five points 0, 0.25, 0.5, 0.75 and 1 of the example.
constexpr const char* time_index_doc = R"(Equally spaced time axis from ``tzero`` to ``tzero + delta_t``.

Parameters
----------
tzero : float
    First time point.
delta_t : float
    Span from the first to the last point.
num : int
    Number of points; 0 gives an empty axis, 1 gives ``[tzero]``.

Returns
-------
numpy.ndarray
    float64 array of ``num`` points dividing the span into ``num - 1`` equal steps.

Raises
------
TypeError
    If ``num`` is negative or not an integer.

Examples
--------
>>> kv.utils.time_index(0.0, 1.0, 5)
array([0.  , 0.25, 0.5 , 0.75, 1.  ]))";

// In the example the eight ones sum to a DC magnitude of 8, and freqs[1] = 1 / (1e-8 * 8) =
// 12.5e6, printed as 12500000.0.
constexpr const char* fft_spec_doc = R"(Magnitude spectrum and frequencies of a single signal.

Parameters
----------
scan : numpy.ndarray
    float32 array of shape (n,).
d : float, default 1.0
    Sample spacing (inverse of the sampling rate).

Returns
-------
tuple of numpy.ndarray
    ``(magnitude, freqs)``, two float64 arrays of ``n // 2 + 1`` values: the
    unscaled magnitudes of the one-sided FFT and their frequencies
    ``k / (d * n)``. An empty signal gives two empty arrays.

Raises
------
TypeError
    If ``scan`` is not a 1-D array of numbers.

Examples
--------
>>> magnitude, freqs = kv.utils.fft_spec(np.ones(8, dtype=np.float32), d=1e-8)
>>> float(magnitude[0]), float(freqs[1])
(8.0, 12500000.0))";

// With eight equal bins each normalised value is 1/8, so the entropy is 8 * (1/8) * log2(8) = 3,
// the value in the example.
constexpr const char* entropy_doc = R"(Spectral entropy per row of a PSD matrix.

The Shannon entropy of each row normalised to sum 1; bins that are zero or
negative contribute nothing, and the entropy is not divided by the logarithm
of the number of bins. Rows whose sum is zero or NaN return 0.

Parameters
----------
psd : numpy.ndarray
    float32 array of shape (n_signals, n_freqs).
base : float, default 2.0
    Base of the logarithm.

Returns
-------
numpy.ndarray
    float64 array of shape (n_signals,).

Raises
------
TypeError
    If ``psd`` is not a 2-D array of numbers.

Examples
--------
>>> kv.utils.spectral_entropy(np.ones((1, 8), dtype=np.float32))
array([3.]))";

// In the example the row [1, 0, 0, 0] has a geometric mean near (1e-30)^(1/4), about 3e-8, against
// an arithmetic mean of 0.25, so the ratio rounds to 0; the all-ones row gives exactly 1.
constexpr const char* flatness_doc = R"(Spectral flatness (geometric / arithmetic mean) per row of a PSD matrix.

The geometric mean is taken of ``psd + 1e-10`` so that empty bins stay
finite. Rows whose arithmetic mean is zero or NaN return 0.

Parameters
----------
psd : numpy.ndarray
    float32 array of shape (n_signals, n_freqs).

Returns
-------
numpy.ndarray
    float64 array of shape (n_signals,).

Raises
------
TypeError
    If ``psd`` is not a 2-D array of numbers.

Examples
--------
>>> np.round(kv.utils.spectral_flatness(np.array([[1, 1, 1, 1], [1, 0, 0, 0]], dtype=np.float32)), 3)
array([1., 0.]))";

// The first example row weights 2e6 and 3e6 equally, so its centroid is (2e6 + 3e6) / 2 = 2.5e6;
// the all-zero row has sum 0 and returns 0.
constexpr const char* centroid_doc = R"(Weighted mean frequency per row of a PSD matrix; silent rows return 0.

Parameters
----------
freqs : numpy.ndarray
    float32 array of the n_freqs bin frequencies.
psd : numpy.ndarray
    float32 array of shape (n_signals, n_freqs).

Returns
-------
numpy.ndarray
    float64 array of shape (n_signals,): sum(psd * freqs) / sum(psd) per row.

Raises
------
ValueError
    If ``freqs`` does not have one value per column of ``psd``.

Examples
--------
>>> freqs = np.array([1e6, 2e6, 3e6], dtype=np.float32)
>>> kv.utils.spectral_centroid(freqs, np.array([[0, 1, 1], [0, 0, 0]], dtype=np.float32))
array([2500000.,       0.]))";

// With critical_freq 2.5e6 the bins at 1e6 and 2e6 add up to 2 below it and those at 3e6 and 4e6
// add up to 4 at or above it, so the ratio is 4 / 2 = 2.
constexpr const char* energy_ratio_doc =
    R"(Energy at or above ``critical_freq`` over the energy below it, per row of a PSD matrix. Rows with zero below-critical energy return 0.

Parameters
----------
freqs : numpy.ndarray
    float32 array of the n_freqs bin frequencies.
psd : numpy.ndarray
    float32 array of shape (n_signals, n_freqs).
critical_freq : float
    Bins with a frequency strictly below this value form the denominator,
    all others (also NaN frequencies) the numerator.

Returns
-------
numpy.ndarray
    float64 array of shape (n_signals,).

Raises
------
ValueError
    If ``freqs`` does not have one value per column of ``psd``.

Examples
--------
>>> freqs = np.array([1e6, 2e6, 3e6, 4e6], dtype=np.float32)
>>> kv.utils.spectral_energy_ratio(freqs, np.array([[1, 1, 2, 2]], dtype=np.float32), 2.5e6)
array([2.]))";

}  // namespace

// The nb::sig strings replace the signatures nanobind would generate, so the Python-side
// signatures show the numpy dtypes instead of the C++ wrapper types.
void register_utils(nb::module_& m) {
  m.def(
      "kurt", [](const input_matrix<float>& data) { return fresh_array(released([&] { return kurt(as_view(data)); })); }, nb::arg("data"),
      nb::sig("def kurt(data: numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float64]"),
      kurt_doc);
  // num is declared as strict<std::size_t>; the TypeError the docstring promises for negative or
  // non-integer values depends on that conversion, since the lambda itself checks nothing.
  m.def(
      "time_index",
      [](double tzero, double delta_t, strict<std::size_t> num) { return fresh_array(released([&] { return time_index(tzero, delta_t, num); })); },
      nb::arg("tzero"), nb::arg("delta_t"), nb::arg("num"),
      nb::sig("def time_index(tzero: float, delta_t: float, num: int) -> numpy.typing.NDArray[numpy.float64]"),
      time_index_doc);
  // d defaults to 1.0, so freqs come out in cycles per sample unless a sample spacing is passed.
  m.def(
      "fft_spec",
      [](const input_vector<float>& scan, double d) {
        // The spectrum is computed once; both vectors are then moved out of it into two arrays,
        // and nb::make_tuple returns them as (magnitude, freqs) in that order.
        magnitude_spectrum spectrum = released([&] { return fft_spec(as_span(scan), d); });
        return nb::make_tuple(fresh_array(std::move(spectrum.magnitude)), fresh_array(std::move(spectrum.freqs)));
      },
      nb::arg("scan"), nb::arg("d") = 1.0,
      nb::sig("def fft_spec(scan: numpy.typing.NDArray[numpy.float32], d: float = 1.0) -> "
              "tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64]]"),
      fft_spec_doc);
  // base defaults to 2.0, so the entropy is in bits unless another base is given; it is forwarded
  // unchanged.
  m.def(
      "spectral_entropy",
      [](const input_matrix<float>& psd, double base) { return fresh_array(released([&] { return spectral_entropy(as_view(psd), base); })); },
      nb::arg("psd"), nb::arg("base") = 2.0,
      nb::sig("def spectral_entropy(psd: numpy.typing.NDArray[numpy.float32], base: float = 2.0) -> "
              "numpy.typing.NDArray[numpy.float64]"),
      entropy_doc);
  // The binding adds no offset of its own; it passes the matrix view straight to
  // spectral_flatness.
  m.def(
      "spectral_flatness",
      [](const input_matrix<float>& psd) { return fresh_array(released([&] { return spectral_flatness(as_view(psd)); })); }, nb::arg("psd"),
      nb::sig("def spectral_flatness(psd: numpy.typing.NDArray[numpy.float32]) -> "
              "numpy.typing.NDArray[numpy.float64]"),
      flatness_doc);
  m.def(
      "spectral_centroid",
      [](const input_vector<float>& freqs, const input_matrix<float>& psd) {
        // The lambda does no length check of its own before the call, so the mismatch ValueError
        // in the docstring has to arise in the code it calls.
        return fresh_array(released([&] { return spectral_centroid(as_span(freqs), as_view(psd)); }));
      },
      nb::arg("freqs"), nb::arg("psd"),
      nb::sig("def spectral_centroid(freqs: numpy.typing.NDArray[numpy.float32], "
              "psd: numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float64]"),
      centroid_doc);
  m.def(
      "spectral_energy_ratio",
      [](const input_vector<float>& freqs, const input_matrix<float>& psd, double critical_freq) {
        // critical_freq is forwarded unchanged, with the arguments in the same order as the Python
        // signature.
        return fresh_array(released([&] { return spectral_energy_ratio(as_span(freqs), as_view(psd), critical_freq); }));
      },
      nb::arg("freqs"), nb::arg("psd"), nb::arg("critical_freq"),
      nb::sig("def spectral_energy_ratio(freqs: numpy.typing.NDArray[numpy.float32], "
              "psd: numpy.typing.NDArray[numpy.float32], critical_freq: float) -> "
              "numpy.typing.NDArray[numpy.float64]"),
      energy_ratio_doc);
}

}  // namespace korvane::bindings
