#include "dsp/preprocessing.hpp"

#include "dsp/preprocess_strategy.hpp"

#include <nanobind/stl/string.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "bindings/convert.hpp"
#include "bindings/operation.hpp"
#include "bindings/preprocess_keywords.hpp"
#include "bindings/register.hpp"
#include "bindings/release.hpp"

namespace korvane::bindings {
namespace {

using signal_matrix = input_matrix<float>;

constexpr const char* data_parameter = R"(data : numpy.ndarray
    float32 array of shape (n_signals, scanlen), one signal per row.)";

constexpr const char* same_shape_result = R"(Returns
-------
numpy.ndarray
    New float32 array of the same shape as ``data``.)";

std::string doc(const char* summary, const char* parameters, const char* returns = same_shape_result) {
  return std::string(summary) + "\n\nParameters\n----------\n" + data_parameter + parameters + "\n\n" + returns;
}

numpy_array<float> apply_strategy(const signal_matrix& data, const std::string& strategy, double cutoff,
                                  double cutoff_low, double cutoff_high, double fs, std::string mode,
                                  std::uint64_t window_length, std::uint64_t polyorder, std::uint64_t kernel_size,
                                  std::uint64_t start, std::uint64_t end, std::uint64_t window) {
  const preprocess_params params = params_from(cutoff, cutoff_low, cutoff_high, fs, std::move(mode), window_length,
                                               polyorder, kernel_size, start, end, window);
  array2d<float> result;
  result = released([&] { return preprocess_matrix(strategy, params, as_view(data)); });
  return fresh_array(std::move(result));
}

constexpr const char* matrix_result = "numpy.typing.NDArray[numpy.float32]";

// A free function of korvane.preprocessing over `data`.
template <class... Args>
operation<const signal_matrix&, Args...> function(const char* name, std::array<parameter, sizeof...(Args)> params,
                                                  const std::string& doc) {
  return {name, std::move(params), matrix_result, doc.c_str(), "data", real_array_text};
}

parameter with_default(const char* name) { return parameter{name, preprocess_default(name)}; }

// "<lead>'a', 'b' or 'c'." as docstring lines indented by four.
template <std::size_t N>
std::string either_of(std::string lead, const std::array<std::string_view, N>& names) {
  std::string text = "    " + lead;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < N; ++i) {
    const std::string word = "'" + std::string(names[i]) + "'" + (i + 2 < N ? "," : i + 1 < N ? " or" : ".");
    const bool first = i == 0 && lead.empty();
    if (!first && text.size() - line_start + 1 + word.size() > 76) {
      line_start = text.size() + 1;
      text += "\n    ";
    } else if (!first) {
      text += " ";
    }
    text += word;
  }
  return text;
}

// ", default 5, 2" for the keywords named.
std::string defaults_of(std::initializer_list<const char*> keywords) {
  std::string text = ", default ";
  for (const char* keyword : keywords) {
    if (keyword != *keywords.begin()) text += ", ";
    text += nb::repr(preprocess_default(keyword)).c_str();
  }
  return text;
}

}  // namespace

std::array<parameter, 12> preprocess_parameters(keyword_defaults defaults) {
  const preprocess_params d;
  const bool public_name = defaults == keyword_defaults::none;
  const auto value = [&](nb::object v) { return public_name ? nb::none() : v; };
  // The literal choices in the public name's signature; the underscore
  // names keep `str`, as the code that calls them has always been checked against.
  const auto choices = [&](auto names) { return public_name ? choices_of(names) : std::vector<std::string_view>{}; };
  return {parameter{"strategy", {}, choices(preprocess_strategy_names)},
          parameter{"cutoff", value(nb::float_(d.cutoff))},
          parameter{"cutoff_low", value(nb::float_(d.cutoff_low))},
          parameter{"cutoff_high", value(nb::float_(d.cutoff_high))},
          parameter{"fs", value(nb::float_(d.fs))},
          parameter{"mode", value(nb::str(d.mode.c_str())), choices(normalize_mode_names)},
          parameter{"window_length", value(nb::int_(d.window_length))},
          parameter{"polyorder", value(nb::int_(d.polyorder))},
          parameter{"kernel_size", value(nb::int_(d.kernel_size))},
          parameter{"start", value(nb::int_(d.start))},
          parameter{"end", value(nb::int_(d.end))},
          parameter{"window", value(nb::int_(d.window))}};
}

nb::object preprocess_default(const char* keyword) {
  for (const parameter& p : preprocess_parameters(keyword_defaults::params))
    if (std::string_view(p.name) == keyword) return p.default_value;
  throw std::logic_error(std::string("no preprocessing keyword ") + keyword);
}

std::string preprocess_keywords_doc(keyword_defaults defaults) {
  const bool shown = defaults == keyword_defaults::params;
  const auto required = [&](std::initializer_list<const char*> keywords) {
    return shown ? defaults_of(keywords) : std::string();
  };
  return "strategy : str\n" + either_of("", preprocess_strategy_names) +
         "\ncutoff : float" + required({"cutoff"}) +
         "\n    Low-pass cut-off frequency in Hz ('lp'; required)."
         "\ncutoff_low, cutoff_high : float" + required({"cutoff_low", "cutoff_high"}) +
         "\n    Band-pass edge frequencies in Hz ('bp'; required)."
         "\nfs : float" + required({"fs"}) +
         "\n    Sampling rate of the rows in Hz ('lp' and 'bp'; required)."
         "\nmode : str" + defaults_of({"mode"}) + "\n" + either_of("Mode of 'normalize':", normalize_mode_names) +
         "\nwindow_length, polyorder : int" + defaults_of({"window_length", "polyorder"}) +
         "\n    Savitzky-Golay window length and polynomial order ('savgol')."
         "\nkernel_size : int" + defaults_of({"kernel_size"}) +
         "\n    Odd median-filter kernel size ('medfilt')."
         "\nstart, end : int" + defaults_of({"start", "end"}) +
         "\n    Samples ``start`` to ``end - 1`` are kept ('gate'); ``end`` 0 means the"
         "\n    full length."
         "\nwindow : int" + defaults_of({"window"}) +
         "\n    Moving-average window ('moving_average').";
}

preprocess_params params_from(double cutoff, double cutoff_low, double cutoff_high, double fs, std::string mode,
                              std::uint64_t window_length, std::uint64_t polyorder, std::uint64_t kernel_size,
                              std::uint64_t start, std::uint64_t end, std::uint64_t window) {
  return preprocess_params{cutoff,    cutoff_low,  cutoff_high, fs,  std::move(mode), window_length,
                           polyorder, kernel_size, start,       end, window};
}


void register_preprocessing(nb::module_& m) {
  static const std::string apply_doc = R"(A dataset preprocessing strategy applied to a matrix: the rows ``SAMDataset._preprocess`` gives.

Every strategy works row by row, so a block of rows gives the same values
as the same rows of the whole matrix; block-wise processing of matrices
larger than memory relies on this.

Parameters
----------
data : numpy.ndarray
    float32 array of shape (n_signals, length), one signal per row.
)" + preprocess_keywords_doc(keyword_defaults::params) + R"(

Returns
-------
numpy.ndarray
    New float32 array with one row per signal.)";
  preprocess_operation<const signal_matrix&> apply{"_apply_strategy", preprocess_parameters(keyword_defaults::params),
                                                   matrix_result, apply_doc.c_str(), "data", real_array_text};
  def_operation(m, apply, &apply_strategy);

  static const std::string lp_doc =
      doc("Butterworth low-pass filter.\n\n"
          "Third-order filter applied forward only (causal, with phase delay).",
          R"(
cutoff : float
    Cut-off frequency in Hz, 0 < cutoff < fs / 2.
fs : float
    Sampling rate in Hz.)") + R"(

Raises
------
ValueError
    If ``cutoff`` is not between 0 and ``fs / 2`` or ``fs`` is not positive.
TypeError
    If ``data`` is not a 2-D array of numbers.

Examples
--------
>>> fs = 100e6
>>> t = np.arange(512) / fs
>>> x = np.sin(2 * np.pi * np.array([[1e6], [30e6]]) * t).astype(np.float32)
>>> y = kv.preprocessing.lp(x, cutoff=5e6, fs=fs)
>>> np.round(np.abs(y[:, 256:]).max(axis=1), 1)   # 1 MHz passes, 30 MHz is stopped
array([1., 0.], dtype=float32))";
  def_operation(m, function<double, double>("lp", {parameter{"cutoff"}, parameter{"fs"}}, lp_doc),
                [](const signal_matrix& data, double cutoff, double fs) { return fresh_array(released([&] { return lp(as_view(data), cutoff, fs); })); });

  static const std::string bp_doc =
      doc("Butterworth band-pass filter.\n\n"
          "Sixth-order filter applied forward only (causal, with phase delay).",
          R"(
cutoff_low : float
    Lower cut-off frequency in Hz, greater than 0.
cutoff_high : float
    Upper cut-off frequency in Hz, cutoff_low < cutoff_high < fs / 2.
fs : float
    Sampling rate in Hz.)") + R"(

Raises
------
ValueError
    If the edges are not 0 < ``cutoff_low`` < ``cutoff_high`` < ``fs / 2``.
TypeError
    If ``data`` is not a 2-D array of numbers.

Examples
--------
>>> fs = 100e6
>>> t = np.arange(1024) / fs
>>> x = np.sin(2 * np.pi * np.array([[1e6], [10e6]]) * t).astype(np.float32)
>>> y = kv.preprocessing.bp(x, cutoff_low=5e6, cutoff_high=20e6, fs=fs)
>>> np.round(np.abs(y[:, 512:]).max(axis=1), 1)   # 10 MHz passes, 1 MHz is stopped
array([0., 1.], dtype=float32))";
  def_operation(m, function<double, double, double>("bp", {parameter{"cutoff_low"}, parameter{"cutoff_high"}, parameter{"fs"}}, bp_doc),
                [](const signal_matrix& data, double cutoff_low, double cutoff_high, double fs) {
        return fresh_array(released([&] { return bp(as_view(data), cutoff_low, cutoff_high, fs); }));
      });

  static const std::string normalize_doc = doc("Normalize each signal with 'max', 'zscore' or 'minmax'.", R"(
mode : str, default 'minmax'
    'max' divides by the largest magnitude, 'minmax' maps the row onto
    [0, 1], 'zscore' subtracts the mean and divides by the (population)
    standard deviation. A row with nothing to divide by is only shifted.)") + R"(

Raises
------
ValueError
    If ``mode`` is not 'max', 'zscore' or 'minmax'.
TypeError
    If ``data`` is not a 2-D array of numbers.

Examples
--------
>>> x = np.array([[1, 2, 3], [-4, 0, 2]], dtype=np.float32)
>>> kv.preprocessing.normalize(x, "minmax")
array([[0.       , 0.5      , 1.       ],
       [0.       , 0.6666667, 1.       ]], dtype=float32)
>>> kv.preprocessing.normalize(x, "max")
array([[ 0.33333334,  0.6666667 ,  1.        ],
       [-1.        ,  0.        ,  0.5       ]], dtype=float32))";
  def_operation(m, function<std::string>("normalize", {parameter{"mode", preprocess_default("mode"), choices_of(normalize_mode_names)}}, normalize_doc),
                [](const signal_matrix& data, const std::string& mode) { return fresh_array(released([&] { return normalize(as_view(data), mode); })); });

  static const std::string savgol_doc =
      doc("Savitzky-Golay smoothing filter.\n\n"
          "The first and last window_length // 2 samples come from a polynomial\n"
          "fitted to the first or last window_length samples.",
          R"(
window_length : int, default 5
    Number of samples in the fitting window, at most scanlen.
polyorder : int, default 2
    Degree of the fitted polynomial, less than window_length.)") + R"(

Raises
------
ValueError
    If ``window_length`` is even or longer than the signals, or ``polyorder`` is not
    less than ``window_length``.
TypeError
    If ``data`` is not a 2-D array of numbers.

Examples
--------
>>> x = np.arange(10, dtype=np.float32)[None, :] ** 2      # a parabola
>>> np.allclose(kv.preprocessing.savgol(x, window_length=5, polyorder=2), x, atol=1e-4)
True)";
  def_operation(m, function<std::uint64_t, std::uint64_t>("savgol", {with_default("window_length"), with_default("polyorder")}, savgol_doc),
                [](const signal_matrix& data, std::size_t window_length, std::size_t polyorder) {
        return fresh_array(released([&] { return savgol(as_view(data), window_length, polyorder); }));
      });

  static const std::string medfilt_doc =
      doc("Median filter with an odd kernel size.\n\n"
          "Samples beyond the ends are mirrored about the end samples.",
          R"(
kernel_size : int, default 3
    Odd window size, at most 2 * scanlen - 1.)") + R"(

Raises
------
ValueError
    If ``kernel_size`` is even or larger than ``2 * scanlen - 1``.
TypeError
    If ``data`` is not a 2-D array of numbers.

Examples
--------
>>> kv.preprocessing.medfilt(np.array([[1, 9, 2, 3, 8, 4]], dtype=np.float32), kernel_size=3)
array([[9., 2., 3., 3., 4., 8.]], dtype=float32))";
  def_operation(m, function<std::uint64_t>("medfilt", {with_default("kernel_size")}, medfilt_doc),
                [](const signal_matrix& data, std::size_t kernel_size) {
        return fresh_array(released([&] { return medfilt(as_view(data), kernel_size); }));
      });

  static const std::string gate_doc = doc("Keep the samples start..end of every signal.", R"(
start : int, default 0
    First sample to keep.
end : int, default 0
    Last sample to keep (exclusive); 0 means the full scan length.)",
                                          R"(Returns
-------
numpy.ndarray
    New float32 array of shape (n_signals, end - start), a copy of the
    kept samples (end = 0 counts as scanlen).)") + R"(

Raises
------
ValueError
    If ``start`` is not less than ``end`` (or the scan length for ``end`` 0), or ``end``
    is beyond the scan length.
TypeError
    If ``data`` is not a 2-D array of numbers.

Examples
--------
>>> x = np.arange(12, dtype=np.float32).reshape(2, 6)
>>> kv.preprocessing.gate(x, start=1, end=4)
array([[1., 2., 3.],
       [7., 8., 9.]], dtype=float32))";
  def_operation(m, function<std::uint64_t, std::uint64_t>("gate", {with_default("start"), with_default("end")}, gate_doc),
                [](const signal_matrix& data, std::size_t start, std::size_t end) {
        return fresh_array(released([&] { return gate(as_view(data), start, end); }));
      });

  static const std::string detrend_doc =
      doc("Remove a linear trend from every signal.\n\n"
          "Subtracts each row's least-squares straight line.",
          "") + R"(

Raises
------
TypeError
    If ``data`` is not a 2-D array of numbers.

Examples
--------
>>> x = np.array([[1, 3, 5, 7], [0, 1, 0, 1]], dtype=np.float32)
>>> np.round(kv.preprocessing.detrend(x), 3)
array([[ 0. ,  0. ,  0. ,  0. ],
       [-0.2,  0.6, -0.6,  0.2]], dtype=float32))";
  def_operation(m, function<>("detrend", {}, detrend_doc),
                [](const signal_matrix& data) { return fresh_array(released([&] { return detrend(as_view(data)); })); });

  static const std::string envelope_doc =
      doc("Hilbert envelope of every signal.\n\n"
          "The magnitude of the analytic signal, computed with FFTs.",
          "") + R"(

Raises
------
TypeError
    If ``data`` is not a 2-D array of numbers.

Examples
--------
>>> t = np.arange(256)
>>> x = (np.cos(2 * np.pi * t / 16) * 3).astype(np.float32)[None, :]
>>> np.allclose(kv.preprocessing.envelope(x), 3.0, atol=1e-3)
True)";
  def_operation(m, function<>("envelope", {}, envelope_doc),
                [](const signal_matrix& data) { return fresh_array(released([&] { return envelope(as_view(data)); })); });

  static const std::string moving_average_doc =
      doc("Moving-average smoothing with the given window size.\n\n"
          "Samples outside the signal count as zeros; a signal shorter\n"
          "than the window is returned unchanged.",
          R"(
window : int, default 5
    Number of samples averaged; for even sizes the extra sample is on the right.)") + R"(

Raises
------
ValueError
    If ``window`` is 0.
TypeError
    If ``data`` is not a 2-D array of numbers.

Examples
--------
>>> kv.preprocessing.moving_average(np.array([[3, 6, 9, 12]], dtype=np.float32), window=3)
array([[3., 6., 9., 7.]], dtype=float32))";
  def_operation(m, function<std::uint64_t>("moving_average", {with_default("window")}, moving_average_doc),
                [](const signal_matrix& data, std::size_t window) { return fresh_array(released([&] { return moving_average(as_view(data), window); })); });
}

}  // namespace korvane::bindings
