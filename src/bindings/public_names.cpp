// The names a NumPy/SciPy user calls, beside those of the scan operations
// (scan_operations.cpp): dataset preprocessing and relabelling, and the
// spectral estimators as free functions over any real matrix. Every public
// name calls the same core operation as its underscore twin.

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bindings/convert.hpp"
#include "bindings/operation.hpp"
#include "bindings/preprocess_keywords.hpp"
#include "bindings/register.hpp"
#include "bindings/release.hpp"
#include "bindings/sam_labels.hpp"
#include "core/sam_dataset.hpp"
#include "core/sam_scan.hpp"
#include "dsp/preprocess_strategy.hpp"
#include "dsp/stft_psd.hpp"

namespace korvane::bindings {
namespace {

template <class T, class Func, class... Extra>
void def_method(const char* name, Func&& f, const Extra&... extra) {
  nb::cpp_function_def(std::forward<Func>(f), nb::scope(nb::type<T>()), nb::name(name), nb::is_method(), extra...);
}

// A keyword that the strategy does not read would be ignored in silence.
// An unknown strategy is left to the strategy's own refusal.
void require_strategy_keywords(const std::string& strategy, const std::vector<std::string_view>& given) {
  // Returns without checking so that preprocess_dataset gives its own error for an unknown name.
  if (!find_preprocess_strategy(strategy)) return;
  const std::vector<std::string_view> known = strategy_keywords(strategy);
  for (std::string_view name : given) {
    if (std::find(known.begin(), known.end(), name) != known.end()) continue;
    std::string allowed;
    for (std::string_view k : known) allowed += (allowed.empty() ? "" : ", ") + std::string(k);
    // Throws for the first given keyword the strategy does not read. For a strategy that reads no
    // keywords the message ends "(its keywords: none)".
    throw nb::type_error(("preprocess(): '" + strategy + "' takes no keyword '" + std::string(name) +
                          "' (its keywords: " + (allowed.empty() ? std::string("none") : allowed) + ")")
                             .c_str());
  }
}

// Keywords left out (None) take the defaults of preprocess_params.
void preprocess_with_keywords(sam_dataset& ds, const std::string& strategy, auto... values) {
  // Checked before preprocess_dataset, so a stray keyword fails before the dataset is touched.
  require_strategy_keywords(strategy, keywords_given(values...));
  preprocess_dataset(ds, strategy, params_from_given(std::move(values)...));
}

void register_dataset_names() {
  static const std::string preprocess_doc = std::string(R"(Replace ``X`` by the result of a preprocessing strategy.

Each strategy is the ``korvane.preprocessing`` function of the same name
over every row of ``X``; ``X`` is unchanged when the call fails. A keyword
that the strategy does not read raises TypeError listing its keywords
(None, the default of each, means "not given": the values below apply).

Parameters
----------
)") +
                                            preprocess_keywords_doc(keyword_defaults::none) + R"(

Returns
-------
None

Raises
------
ValueError
    If ``strategy`` is unknown or its parameters are invalid for it (as the
    ``korvane.preprocessing`` function of that name says).

Examples
--------
>>> data = np.random.default_rng(0).integers(-50, 50, size=(6, 64), dtype=np.int8)
>>> ds = kv.SAMDataset([kv.SAMScan.from_data(data, kv.SAMHeader(3, 2, 64, 100.0, 0, 25.0))])
>>> ds.preprocess("normalize", mode="max")
>>> float(np.abs(ds.X).max())
1.0)";
  // Keyword-only from index 1: `strategy` may be positional, but every keyword must be named. The
  // public signature shows None defaults and Literal choices.
  def_operation<1>(nb::type<sam_dataset>(),
                   preprocess_keyword_operation<sam_dataset&>{
                       "preprocess", preprocess_parameters(keyword_defaults::none), "None", preprocess_doc.c_str()},
                   [](sam_dataset& ds, const std::string& strategy, auto... values) {
                     preprocess_with_keywords(ds, strategy, std::move(values)...);
                   });
  def_method<sam_dataset>(
      "relabel",
      [](sam_dataset& ds, const nb::dict& mapping) {
        // The whole dict is converted before the labels are touched.
        const relabel_mapping entries = relabel_from_python(mapping);
        ds.require_labels().relabel(entries);
      },
      nb::arg("mapping"), nb::sig("def relabel(self, mapping: dict[int | str, int | str]) -> None"),
      R"(Rename or merge classes, then compact the label values to 0, 1, 2, ...

Parameters
----------
mapping : dict
    Old class (value or name) to new class (value or name): ``{"void":
    "crack"}`` merges 'void' into 'crack'.

Returns
-------
None

Raises
------
KeyError
    If a class name of ``mapping`` is unknown.
RuntimeError
    If the dataset is unsupervised.

Examples
--------
>>> data = np.zeros((4, 16), dtype=np.int8)
>>> labels = kv.SAMLabels([0, 1, 2, 0], ["healthy", "crack", "void"])
>>> ds = kv.SAMDataset([kv.SAMScan.from_data(data, kv.SAMHeader(2, 2, 16, 100.0, 0, 25.0), samlabels=labels)])
>>> ds.relabel({"void": "crack"})
>>> ds.dataset_label_names, ds.labels.labels
(['healthy', 'crack'], array([0, 1, 1, 0], dtype=int8)))");
  // Only an in-place twin is recorded and `inplace_switch` stays false, since both names always
  // change the dataset.
  record_forms(nb::type<sam_dataset>(), {.name = "preprocess", .in_place = "_preprocess"});
  record_forms(nb::type<sam_dataset>(), {.name = "relabel", .in_place = "_relabel"});
}

// ------------------------------------------------------------ free spectral estimators

using any_signals = nb::ndarray<nb::numpy, const float, nb::c_contig, nb::device::cpu>;

// One signal (1-D) or one per row (2-D), checked with the estimator's
// message prefix; results of a 1-D input drop the
// leading row axis, as SciPy's do.
matrix_view<float> signal_rows(const any_signals& x, const char* name, double fs) {
  // Checks rank and fs before building the view, so the message carries the estimator's name.
  if (x.ndim() != 1 && x.ndim() != 2)
    throw std::invalid_argument(std::string(name) + ": x must be a 1-D or 2-D array");
  // Written as a negated test so that NaN (where every comparison is false) and infinity are
  // refused along with zero and negatives.
  if (!(std::isfinite(fs) && fs > 0.0))
    throw std::invalid_argument(std::string(name) + ": fs must be a positive number");
  // A 1-D signal of n samples becomes one row of n columns; shaped() later drops that row axis
  // again.
  if (x.ndim() == 1) return {x.data(), 1, x.shape(0)};
  return {x.data(), x.shape(0), x.shape(1)};
}

nb::object shaped(nb::object array, const any_signals& x) {
  // For a 1-D input the leading axis of length 1 is removed: (1, 65) becomes (65,), and (1, 33, 7)
  // becomes (33, 7).
  if (x.ndim() == 2) return array;
  const nb::tuple shape = nb::borrow<nb::tuple>(array.attr("shape"));
  nb::list rest;
  for (std::size_t i = 1; i < shape.size(); ++i) rest.append(shape[i]);
  return array.attr("reshape")(nb::tuple(rest));
}

// A segment longer than the signals is shortened to their length with
// SciPy's warning, as scipy.signal does.
std::size_t fitted_nperseg(const matrix_view<float>& rows, std::size_t nperseg) {
  // Empty signals are left alone. With nperseg 256 and 100 columns, this warns "nperseg = 256 is
  // greater than input length  = 100, using nperseg = 100" and returns 100.
  if (rows.cols == 0 || nperseg <= rows.cols) return nperseg;
  const std::string text = "nperseg = " + std::to_string(nperseg) + " is greater than input length  = " +
                           std::to_string(rows.cols) + ", using nperseg = " + std::to_string(rows.cols);
  // PyErr_WarnEx returns nonzero when the warning filters turn the warning into an error; that
  // exception is already set and is raised through python_error.
  if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0) throw nb::python_error();
  return rows.cols;
}

// The refusals and the warning the three estimators share.
constexpr const char* estimator_raises = R"(

Raises
------
ValueError
    If ``x`` is not 1-D or 2-D, ``fs`` is not positive, ``nperseg`` is 0, or
    ``noverlap`` is not less than ``nperseg``.

Warns
-----
UserWarning
    When ``nperseg`` is longer than the signals: it is shortened to their
    length, as in SciPy.)";

std::size_t overlap_or(std::optional<std::size_t> noverlap, std::size_t fallback) {
  return noverlap ? *noverlap : fallback;
}

constexpr const char* estimator_parameters = R"(Parameters
----------
x : numpy.ndarray
    One signal (1-D) or one signal per row (2-D), float32 (other types are
    converted).
fs : float, default 1.0
    Sampling rate in Hz.
nperseg : int, default 256
    Samples per segment; a longer segment is shortened to the signal length
    with a UserWarning, as in SciPy.
noverlap : int or None, default None
    Samples shared by neighbouring segments, less than ``nperseg``; None
    means )";

// The signals as rows, the segment fitted to them and the overlap's default
// (nperseg // overlap_divisor), then the estimate without the interpreter lock.
template <class Estimate>
auto estimated(const char* name, const any_signals& x, double fs, std::size_t nperseg,
               std::optional<std::size_t> noverlap, std::size_t overlap_divisor, Estimate estimate) {
  // Order matters: the overlap default comes from the fitted nperseg. With 100 samples and nperseg
  // 256, nperseg becomes 100, giving an overlap of 100 / 2 = 50 for welch and stft, or 100 / 8 =
  // 12 for spectrogram.
  const matrix_view<float> rows = signal_rows(x, name, fs);
  nperseg = fitted_nperseg(rows, nperseg);
  const std::size_t overlap = overlap_or(noverlap, nperseg / overlap_divisor);
  // `rows` points into `x`, which the call keeps alive while the lock is released.
  return released([&] { return estimate(rows, nperseg, overlap); });
}

using estimator_operation = operation<const any_signals&, double, std::uint64_t, std::optional<std::uint64_t>>;

estimator_operation estimator(const char* name, const char* returns, const std::string& doc) {
  // All three estimators share fs = 1.0, nperseg = default_nperseg and noverlap = None. With no
  // keyword-only split, each can be passed by position. `doc` is held by pointer, so callers pass
  // static strings.
  return {name,
          {parameter{"fs", nb::float_(1.0)}, parameter{"nperseg", nb::int_(default_nperseg)},
           parameter{"noverlap", nb::none()}},
          returns,
          doc.c_str(),
          "x",
          real_array_text};
}

void register_estimators(nb::module_& utils) {
  // estimator_parameters ends with "None means ", and each estimator appends its own overlap
  // default to it.
  static const std::string welch_doc =
      std::string("Power spectral density of every signal by Welch's method.\n\n") + estimator_parameters +
      "``nperseg // 2``.\n\nReturns\n-------\ntuple\n    (freqs, Pxx): frequencies in Hz and the one-sided density "
      "(units**2/Hz)\n    per signal, float32, as scipy.signal.welch(x, fs, nperseg=..., noverlap=...,\n"
      "    detrend=False) with its default Hann window." +
      estimator_raises + R"(

Examples
--------
>>> fs = 100e6
>>> x = np.sin(2 * np.pi * 10e6 * np.arange(1024) / fs).astype(np.float32)
>>> freqs, pxx = kv.utils.welch(x, fs=fs, nperseg=128)
>>> pxx.shape, float(freqs[np.argmax(pxx)])
((65,), 10156250.0))";
  def_operation(utils, estimator("welch", "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32]]", welch_doc), [](const any_signals& x, double fs, std::size_t nperseg, std::optional<std::size_t> noverlap) {
        // The overlap divisor of 2 gives welch its `nperseg // 2` default.
        welch_result r = estimated("welch", x, fs, nperseg, noverlap, 2, [&](auto rows, auto n, auto overlap) {
          return welch_psd(rows, n, overlap, fs);
        });
        // The frequencies are per bin, not per signal, so only the density goes through shaped().
        return nb::make_tuple(fresh_array(std::move(r.freqs)), shaped(nb::cast(fresh_array(std::move(r.p))), x));
      });

  static const std::string stft_doc =
      std::string("Short-time Fourier transform of every signal.\n\n") + estimator_parameters +
      "``nperseg // 2``.\n\nReturns\n-------\ntuple\n    (freqs, times, Zxx): frequencies in Hz, segment centres in s "
      "and the\n    complex64 transform (signals, freqs, segments), as scipy.signal.stft(x, fs,\n"
      "    nperseg=..., noverlap=..., boundary=None, padded=False)." +
      estimator_raises + R"(

Examples
--------
>>> x = np.random.default_rng(0).normal(size=(3, 256)).astype(np.float32)
>>> freqs, times, zxx = kv.utils.stft(x, fs=1e6, nperseg=64)
>>> zxx.shape, zxx.dtype
((3, 33, 7), dtype('complex64')))";
  def_operation(utils, estimator("stft", "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.complex64]]", stft_doc), [](const any_signals& x, double fs, std::size_t nperseg, std::optional<std::size_t> noverlap) {
        // Divisor 2, the same default overlap as welch.
        stft_result r = estimated("stft", x, fs, nperseg, noverlap, 2,
                                  [&](auto rows, auto n, auto overlap) { return stft(rows, n, overlap, fs); });
        // Only the transform has a per-signal leading axis to drop for a 1-D input.
        return nb::make_tuple(fresh_array(std::move(r.freqs)), fresh_array(std::move(r.times)),
                              shaped(nb::cast(fresh_array(std::move(r.z))), x));
      });

  static const std::string spectrogram_doc =
      std::string("Power spectrogram of every signal.\n\n") + estimator_parameters +
      "``nperseg // 8``.\n\nReturns\n-------\ntuple\n    (freqs, times, Sxx): frequencies in Hz, segment centres in s "
      "and the\n    one-sided density (signals, freqs, segments), float32, as\n"
      "    scipy.signal.spectrogram(x, fs, window='hann', nperseg=..., noverlap=...,\n"
      "    detrend=False)." +
      estimator_raises + R"(

Examples
--------
>>> x = np.random.default_rng(0).normal(size=(3, 256)).astype(np.float32)
>>> freqs, times, sxx = kv.utils.spectrogram(x, fs=1e6, nperseg=64)
>>> sxx.shape, sxx.dtype
((3, 33, 4), dtype('float32')))";
  def_operation(utils, estimator("spectrogram", "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32]]", spectrogram_doc), [](const any_signals& x, double fs, std::size_t nperseg, std::optional<std::size_t> noverlap) {
        // The divisor of 8 gives spectrogram its `nperseg // 8` default overlap.
        spectrogram_result r = estimated("spectrogram", x, fs, nperseg, noverlap, 8, [&](auto rows, auto n, auto overlap) {
          return spectrogram_psd(rows, n, overlap, fs);
        });
        return nb::make_tuple(fresh_array(std::move(r.freqs)), fresh_array(std::move(r.times)),
                              shaped(nb::cast(fresh_array(std::move(r.s))), x));
      });
}

}  // namespace

void register_public_names(nb::module_& m) {
  // Binds the public names of the scan operations on SAMScan, then the dataset names, then the
  // estimators.
  register_scan_operations(nb::type<sam_scan>(), scan_forms::public_names);
  register_dataset_names();
  // `m.utils` must already exist when this runs; the attribute lookup raises otherwise.
  nb::module_ utils = nb::borrow<nb::module_>(m.attr("utils"));
  register_estimators(utils);
}

}  // namespace korvane::bindings
