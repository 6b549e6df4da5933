// The names a NumPy/SciPy user calls: one method per scan transform with an
// `inplace` switch, C-scans, the STFT, dataset preprocessing and relabelling,
// and the spectral estimators as free functions over any float32 matrix.
//
// Every public name converts its arguments and calls the same core operation
// as its underscore twin (listed in the README's reference table), so the
// two can never disagree. The typed overloads of the `inplace` methods are
// written in stub_patterns.txt.

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bindings/convert.hpp"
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

// In place: change the scan and give None; otherwise a new scan. Both run
// without the interpreter lock on a snapshot, as the underscore twins do.
template <class Change, class Copy>
std::optional<sam_scan> transform(sam_scan& scan, bool inplace, Change&& change, Copy&& copy) {
  if (!inplace) return on_snapshot(scan, std::forward<Copy>(copy));
  in_place(scan, std::forward<Change>(change));
  return std::nullopt;
}

const char* const inplace_parameter =
    "inplace : bool, default False\n    Change this scan and return None instead of returning a new scan.\n\n";
const char* const transform_returns = "Returns\n-------\nSAMScan or None\n    The new scan, or None in place.";

std::string transform_doc(const char* summary, const char* parameters) {
  return std::string(summary) + "\n\nParameters\n----------\n" + parameters + inplace_parameter + transform_returns;
}

void register_scan_transforms() {
  static const std::string zgate_doc = transform_doc(
      "Align every A-scan on its first strong sample (Z-gate).",
      "threshold : float, default 0.2\n    Level as a fraction of full scale (127), between 0.0 and 1.0.\n"
      "length : int, default 2000\n    Samples kept from the first sample whose magnitude reaches the level.\n") + R"(

Raises
------
ValueError
    If ``threshold`` is outside [0, 1] or ``length`` is not positive.

Examples
--------
>>> data = np.random.default_rng(0).integers(-20, 20, size=(12, 100), dtype=np.int8)
>>> scan = kv.SAMScan.from_data(data, kv.SAMHeader(4, 3, 100, 100.0, 0, 25.0))
>>> data[:, 30] = 120                      # a strong first echo at sample 30
>>> scan = kv.SAMScan.from_data(data, scan.header)
>>> gated = scan.zgate(threshold=0.5, length=40)
>>> gated.scanlen, gated.header.tzero     # 30 samples of 10 ns folded into tzero
(40, 300)
>>> scan.zgate(0.5, 40, inplace=True) is None
True)";
  def_method<sam_scan>(
      "zgate",
      [](sam_scan& s, double threshold, std::int64_t length, bool inplace) {
        return transform(
            s, inplace, [&](sam_scan& snap) { snap.zgate(threshold, length); },
            [&](sam_scan& snap) { return snap.zgated(threshold, length); });
      },
      nb::arg("threshold") = 0.2, nb::arg("length") = 2000, nb::arg("inplace") = false, zgate_doc.c_str());

  static const std::string window_doc = transform_doc(
      "Keep the samples of a time window.",
      "start_time : float\n    Start of the window in ns (on the scan's time axis, which begins at ``tzero``).\n"
      "end_time : float\n    End of the window in ns.\n") + R"(

Raises
------
ValueError
    If the window ends before it starts or before ``tzero``.

Examples
--------
>>> data = np.random.default_rng(0).integers(-20, 20, size=(12, 100), dtype=np.int8)
>>> scan = kv.SAMScan.from_data(data, kv.SAMHeader(4, 3, 100, 100.0, 0, 25.0))
>>> window = scan.time_window(200.0, 500.0)   # 100 MHz: samples 20 to 49
>>> window.scanlen, window.header.tzero
(30, 200))";
  def_method<sam_scan>(
      "time_window",
      [](sam_scan& s, double start_time, double end_time, bool inplace) {
        return transform(
            s, inplace, [&](sam_scan& snap) { snap = snap.time_range_select(start_time, end_time); },
            [&](sam_scan& snap) { return snap.time_range_select(start_time, end_time); });
      },
      nb::arg("start_time"), nb::arg("end_time"), nb::arg("inplace") = false, window_doc.c_str());

  static const std::string downsample_doc = transform_doc(
      "Reduce the sampling rate by an integer factor.",
      "factor : int\n    Downsampling factor (at least 1, at most ``scanlen``); ``samplerate`` (MHz) is\n"
      "    divided by it.\n"
      "mode : str, default 'decimate'\n    'decimate' (Chebyshev anti-aliasing filter, as scipy.signal.decimate with\n"
      "    ftype='iir'), 'mean', 'median' or 'sample' (first sample of each segment).\n") + R"(

Raises
------
ValueError
    If ``factor`` is 0 or larger than ``scanlen``, or ``mode`` is unknown.

Examples
--------
>>> data = np.random.default_rng(0).integers(-20, 20, size=(12, 100), dtype=np.int8)
>>> scan = kv.SAMScan.from_data(data, kv.SAMHeader(4, 3, 100, 100.0, 0, 25.0))
>>> half = scan.downsample(4, "mean")
>>> half.scanlen, half.samplerate, half.downsample_factor
(25, 25.0, 4))";
  def_method<sam_scan>(
      "downsample",
      [](sam_scan& s, std::uint64_t factor, const std::string& mode, bool inplace) {
        const downsample_mode parsed = parse_downsample_mode(mode);
        return transform(
            s, inplace, [&](sam_scan& snap) { snap.downsample(factor, parsed); },
            [&](sam_scan& snap) { return snap.downsampled(factor, parsed); });
      },
      nb::arg("factor"), nb::arg("mode") = "decimate", nb::arg("inplace") = false, downsample_doc.c_str());

  static const std::string rotate_doc =
      transform_doc("Rotate the grid clockwise by 90, 180 or 270 degrees.",
                    "degrees : int\n    Angle in degrees, taken modulo 360 (negative angles turn the other way).\n") + R"(

Raises
------
ValueError
    If ``degrees`` is not a multiple of 90.

Examples
--------
>>> data = np.random.default_rng(0).integers(-20, 20, size=(12, 100), dtype=np.int8)
>>> scan = kv.SAMScan.from_data(data, kv.SAMHeader(4, 3, 100, 100.0, 0, 25.0))
>>> scan.shape, scan.rotate(90).shape
((3, 4), (4, 3)))";
  def_method<sam_scan>(
      "rotate",
      [](sam_scan& s, std::int32_t degrees, bool inplace) {
        return transform(
            s, inplace, [&](sam_scan& snap) { snap.rotate(degrees); },
            [&](sam_scan& snap) { return snap.rotated(degrees); });
      },
      nb::arg("degrees"), nb::arg("inplace") = false, rotate_doc.c_str());

  static const std::string mirror_doc =
      transform_doc("Mirror the grid.", "orientation : str\n    'x' reverses the columns (left/right), 'y' the lines "
                                        "(top/bottom).\n") + R"(

Raises
------
ValueError
    If ``orientation`` is not 'x' or 'y'.

Examples
--------
>>> data = np.random.default_rng(0).integers(-20, 20, size=(12, 100), dtype=np.int8)
>>> scan = kv.SAMScan.from_data(data, kv.SAMHeader(4, 3, 100, 100.0, 0, 25.0))
>>> flipped = scan.mirror("x")
>>> np.array_equal(flipped[0, 0], scan[0, 3])
True)";
  def_method<sam_scan>(
      "mirror",
      [](sam_scan& s, const std::string& orientation, bool inplace) {
        return transform(
            s, inplace, [&](sam_scan& snap) { snap.mirror(orientation); },
            [&](sam_scan& snap) { return snap.mirrored(orientation); });
      },
      nb::arg("orientation"), nb::arg("inplace") = false, mirror_doc.c_str());

  static const std::string crop_doc = transform_doc(
      "Cut the grid to a rectangle, like ``data[line_start:line_end, col_start:col_end]`` on the grid.",
      "line_start, line_end : int\n    Lines ``line_start`` to ``line_end - 1``.\n"
      "col_start, col_end : int\n    Columns ``col_start`` to ``col_end - 1``.\n") + R"(

Raises
------
IndexError
    If the rectangle is empty or reaches beyond the grid.

Examples
--------
>>> data = np.random.default_rng(0).integers(-20, 20, size=(12, 100), dtype=np.int8)
>>> scan = kv.SAMScan.from_data(data, kv.SAMHeader(4, 3, 100, 100.0, 0, 25.0))
>>> part = scan.crop(1, 3, 0, 2)
>>> part.shape, np.array_equal(part[0, 1], scan[1, 1])
((2, 2), True))";
  def_method<sam_scan>(
      "crop",
      [](sam_scan& s, std::int64_t line_start, std::int64_t line_end, std::int64_t col_start, std::int64_t col_end,
         bool inplace) {
        return transform(
            s, inplace, [&](sam_scan& snap) { snap = snap.rectangle_select(line_start, line_end, col_start, col_end); },
            [&](sam_scan& snap) { return snap.rectangle_select(line_start, line_end, col_start, col_end); });
      },
      nb::arg("line_start"), nb::arg("line_end"), nb::arg("col_start"), nb::arg("col_end"),
      nb::arg("inplace") = false, crop_doc.c_str());
}

void register_scan_views() {
  def_method<sam_scan>(
      "cscan",
      [](sam_scan& s, const std::string& mode) {
        const image_mode parsed = parse_image_mode(mode);
        scan_image image = on_snapshot(s, [&](sam_scan& snap) { return snap.image(parsed); });
        return std::visit([](auto&& picture) { return nb::cast(fresh_array(std::move(picture))); }, std::move(image));
      },
      nb::arg("mode") = "absmax",
      nb::sig("def cscan(self, mode: str = 'absmax') -> numpy.typing.NDArray[numpy.float32] | "
              "numpy.typing.NDArray[numpy.int8]"),
      R"(C-scan image: every A-scan reduced to one value, on the (nlines, cols) grid.

Parameters
----------
mode : str, default 'absmax'
    'absmax' (largest magnitude, limited to 127, int8), 'max' (largest
    sample, int8) or 'power' (sum of squared samples, float32).

Returns
-------
numpy.ndarray
    The image, shape (nlines, cols); pixel (line, col) is ``resolution`` um
    from its neighbours.

Raises
------
ValueError
    If ``mode`` is not 'absmax', 'max' or 'power'.

Examples
--------
>>> data = np.random.default_rng(0).integers(-20, 20, size=(12, 100), dtype=np.int8)
>>> scan = kv.SAMScan.from_data(data, kv.SAMHeader(4, 3, 100, 100.0, 0, 25.0))
>>> scan.cscan("absmax").shape, scan.cscan("absmax").dtype, scan.cscan("power").dtype
((3, 4), dtype('int8'), dtype('float32')))");
  def_method<sam_scan>(
      "stft",
      [](sam_scan& s, std::size_t nperseg, std::size_t noverlap) {
        stft_result r = on_snapshot(s, [&](sam_scan& snap) { return snap.compute_stft(nperseg, noverlap); });
        return nb::make_tuple(fresh_array(std::move(r.freqs)), fresh_array(std::move(r.times)),
                              fresh_array(std::move(r.z)));
      },
      nb::arg("nperseg") = 256, nb::arg("noverlap") = 128,
      nb::sig("def stft(self, nperseg: int = 256, noverlap: int = 128) -> "
              "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32], "
              "numpy.typing.NDArray[numpy.complex64]]"),
      R"(Short-time Fourier transform of every A-scan.

Parameters
----------
nperseg : int, default 256
    Samples per segment.
noverlap : int, default 128
    Samples shared by neighbouring segments (less than ``nperseg``).

Returns
-------
tuple
    (freqs, times, Z): frequencies in Hz (float32, fs = samplerate * 1e6),
    segment centres in s from the scan's time origin ``tzero`` (float32) and
    the complex64 transform of shape (n_signals, n_freqs, n_frames), as
    scipy.signal.stft with a Hann window, boundary=None, padded=False and
    detrend=False.

Raises
------
ValueError
    If ``nperseg`` is 0 or longer than ``scanlen``, or ``noverlap`` is not less than
    ``nperseg``.

Examples
--------
>>> data = np.random.default_rng(0).integers(-20, 20, size=(12, 100), dtype=np.int8)
>>> scan = kv.SAMScan.from_data(data, kv.SAMHeader(4, 3, 100, 100.0, 0, 25.0))
>>> freqs, times, Z = scan.stft(nperseg=32, noverlap=16)
>>> Z.shape, Z.dtype, float(freqs[1])
((12, 17, 5), dtype('complex64'), 3125000.0))");
}

// A keyword that the strategy does not read would be ignored in silence.
void require_strategy_keywords(const std::string& strategy, std::initializer_list<std::pair<const char*, bool>> given) {
  const std::vector<std::string_view> known = strategy_keywords(strategy);
  for (const auto& [name, present] : given) {
    if (!present || std::find(known.begin(), known.end(), name) != known.end()) continue;
    std::string allowed;
    for (std::string_view k : known) allowed += (allowed.empty() ? "" : ", ") + std::string(k);
    throw nb::type_error(("preprocess(): '" + strategy + "' takes no keyword '" + name + "' (its keywords: " +
                          (allowed.empty() ? std::string("none") : allowed) + ")")
                             .c_str());
  }
}

// Keywords left out take the defaults of preprocess_params.
void preprocess_with_keywords(sam_dataset& ds, const std::string& strategy, std::optional<double> cutoff,
                              std::optional<double> cutoff_low, std::optional<double> cutoff_high,
                              std::optional<double> fs, std::optional<std::string> mode,
                              std::optional<std::uint64_t> window_length, std::optional<std::uint64_t> polyorder,
                              std::optional<std::uint64_t> kernel_size, std::optional<std::uint64_t> start,
                              std::optional<std::uint64_t> end, std::optional<std::uint64_t> window) {
  if (!strategy_keywords(strategy).empty() || strategy == "detrend" || strategy == "envelope")
    require_strategy_keywords(strategy, {{"cutoff", cutoff.has_value()},
                                         {"cutoff_low", cutoff_low.has_value()},
                                         {"cutoff_high", cutoff_high.has_value()},
                                         {"fs", fs.has_value()},
                                         {"mode", mode.has_value()},
                                         {"window_length", window_length.has_value()},
                                         {"polyorder", polyorder.has_value()},
                                         {"kernel_size", kernel_size.has_value()},
                                         {"start", start.has_value()},
                                         {"end", end.has_value()},
                                         {"window", window.has_value()}});
  const preprocess_params d;
  preprocess_dataset(ds, strategy, cutoff.value_or(d.cutoff), cutoff_low.value_or(d.cutoff_low),
                     cutoff_high.value_or(d.cutoff_high), fs.value_or(d.fs), mode.value_or(d.mode),
                     window_length.value_or(d.window_length), polyorder.value_or(d.polyorder),
                     kernel_size.value_or(d.kernel_size), start.value_or(d.start), end.value_or(d.end),
                     window.value_or(d.window));
}

void register_dataset_names() {
  def_method<sam_dataset>(
      "preprocess",
      &preprocess_with_keywords,
      nb::arg("strategy"), nb::kw_only(), nb::arg("cutoff") = nb::none(), nb::arg("cutoff_low") = nb::none(),
      nb::arg("cutoff_high") = nb::none(), nb::arg("fs") = nb::none(), nb::arg("mode") = nb::none(),
      nb::arg("window_length") = nb::none(), nb::arg("polyorder") = nb::none(), nb::arg("kernel_size") = nb::none(),
      nb::arg("start") = nb::none(), nb::arg("end") = nb::none(), nb::arg("window") = nb::none(),
      nb::sig("def preprocess(self, strategy: str, *, cutoff: float | None = None, "
              "cutoff_low: float | None = None, cutoff_high: float | None = None, fs: float | None = None, "
              "mode: str | None = None, window_length: int | None = None, "
              "polyorder: int | None = None, kernel_size: int | None = None, start: int | None = None, "
              "end: int | None = None, window: int | None = None) -> None"),
      R"(Replace ``X`` by the result of a preprocessing strategy.

Each strategy is the ``korvane.preprocessing`` function of the same name
over every row of ``X``; ``X`` is unchanged when the call fails. A keyword
that the strategy does not read raises TypeError listing its keywords
(None, the default of each, means "not given": the values below apply).

Parameters
----------
strategy : str
    'lp', 'bp', 'gate', 'savgol', 'medfilt', 'normalize', 'detrend',
    'envelope' or 'moving_average'.
cutoff : float
    Low-pass cut-off frequency in Hz ('lp'; required).
cutoff_low, cutoff_high : float
    Band-pass edge frequencies in Hz ('bp'; required).
fs : float
    Sampling rate of the rows in Hz ('lp' and 'bp'; required).
mode : str, default 'minmax'
    'max', 'zscore' or 'minmax' ('normalize').
window_length, polyorder : int, default 5, 2
    Savitzky-Golay window length and polynomial order ('savgol').
kernel_size : int, default 3
    Odd median-filter kernel size ('medfilt').
start, end : int, default 0, 0
    Samples ``start`` to ``end - 1`` are kept ('gate'); ``end`` 0 means the
    full length.
window : int, default 5
    Moving-average window ('moving_average').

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
1.0)");
  def_method<sam_dataset>(
      "relabel",
      [](sam_dataset& ds, const nb::dict& mapping) {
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
}

// ------------------------------------------------------------ free spectral estimators

using any_signals = nb::ndarray<nb::numpy, const float, nb::c_contig, nb::device::cpu>;

// One signal (1-D) or one per row (2-D), checked with the estimator's
// message prefix; results of a 1-D input drop the
// leading row axis, as SciPy's do.
matrix_view<float> signal_rows(const any_signals& x, const char* name, double fs) {
  if (x.ndim() != 1 && x.ndim() != 2)
    throw std::invalid_argument(std::string(name) + ": x must be a 1-D or 2-D array");
  if (!(std::isfinite(fs) && fs > 0.0))
    throw std::invalid_argument(std::string(name) + ": fs must be a positive number");
  if (x.ndim() == 1) return {x.data(), 1, x.shape(0)};
  return {x.data(), x.shape(0), x.shape(1)};
}

nb::object shaped(nb::object array, const any_signals& x) {
  if (x.ndim() == 2) return array;
  const nb::tuple shape = nb::borrow<nb::tuple>(array.attr("shape"));
  nb::list rest;
  for (std::size_t i = 1; i < shape.size(); ++i) rest.append(shape[i]);
  return array.attr("reshape")(nb::tuple(rest));
}

// A segment longer than the signals is shortened to their length with
// SciPy's warning, as scipy.signal does.
std::size_t fitted_nperseg(const matrix_view<float>& rows, std::size_t nperseg) {
  if (rows.cols == 0 || nperseg <= rows.cols) return nperseg;
  const std::string text = "nperseg = " + std::to_string(nperseg) + " is greater than input length  = " +
                           std::to_string(rows.cols) + ", using nperseg = " + std::to_string(rows.cols);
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

void register_estimators(nb::module_& utils) {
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
>>> freqs, pxx = kv.welch(x, fs=fs, nperseg=128)
>>> pxx.shape, float(freqs[np.argmax(pxx)])
((65,), 10156250.0))";
  utils.def(
      "welch",
      [](const any_signals& x, double fs, std::size_t nperseg, std::optional<std::size_t> noverlap) {
        const matrix_view<float> rows = signal_rows(x, "welch", fs);
        nperseg = fitted_nperseg(rows, nperseg);
        welch_result r;
        r = released([&] { return welch_psd(rows, nperseg, overlap_or(noverlap, nperseg / 2), fs); });
        return nb::make_tuple(fresh_array(std::move(r.freqs)), shaped(nb::cast(fresh_array(std::move(r.p))), x));
      },
      nb::arg("x"), nb::arg("fs") = 1.0, nb::arg("nperseg") = 256, nb::arg("noverlap") = nb::none(),
      nb::sig("def welch(x: numpy.typing.NDArray[numpy.float32], fs: float = 1.0, nperseg: int = 256, "
              "noverlap: int | None = None) -> tuple[numpy.typing.NDArray[numpy.float32], "
              "numpy.typing.NDArray[numpy.float32]]"),
      welch_doc.c_str());

  static const std::string stft_doc =
      std::string("Short-time Fourier transform of every signal.\n\n") + estimator_parameters +
      "``nperseg // 2``.\n\nReturns\n-------\ntuple\n    (freqs, times, Zxx): frequencies in Hz, segment centres in s "
      "and the\n    complex64 transform (signals, freqs, segments), as scipy.signal.stft(x, fs,\n"
      "    nperseg=..., noverlap=..., boundary=None, padded=False)." +
      estimator_raises + R"(

Examples
--------
>>> x = np.random.default_rng(0).normal(size=(3, 256)).astype(np.float32)
>>> freqs, times, zxx = kv.stft(x, fs=1e6, nperseg=64)
>>> zxx.shape, zxx.dtype
((3, 33, 7), dtype('complex64')))";
  utils.def(
      "stft",
      [](const any_signals& x, double fs, std::size_t nperseg, std::optional<std::size_t> noverlap) {
        const matrix_view<float> rows = signal_rows(x, "stft", fs);
        nperseg = fitted_nperseg(rows, nperseg);
        stft_result r;
        r = released([&] { return stft(rows, nperseg, overlap_or(noverlap, nperseg / 2), fs); });
        return nb::make_tuple(fresh_array(std::move(r.freqs)), fresh_array(std::move(r.times)),
                              shaped(nb::cast(fresh_array(std::move(r.z))), x));
      },
      nb::arg("x"), nb::arg("fs") = 1.0, nb::arg("nperseg") = 256, nb::arg("noverlap") = nb::none(),
      nb::sig("def stft(x: numpy.typing.NDArray[numpy.float32], fs: float = 1.0, nperseg: int = 256, "
              "noverlap: int | None = None) -> tuple[numpy.typing.NDArray[numpy.float32], "
              "numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.complex64]]"),
      stft_doc.c_str());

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
>>> freqs, times, sxx = kv.spectrogram(x, fs=1e6, nperseg=64)
>>> sxx.shape, sxx.dtype
((3, 33, 4), dtype('float32')))";
  utils.def(
      "spectrogram",
      [](const any_signals& x, double fs, std::size_t nperseg, std::optional<std::size_t> noverlap) {
        const matrix_view<float> rows = signal_rows(x, "spectrogram", fs);
        nperseg = fitted_nperseg(rows, nperseg);
        spectrogram_result r;
        r = released([&] { return spectrogram_psd(rows, nperseg, overlap_or(noverlap, nperseg / 8), fs); });
        return nb::make_tuple(fresh_array(std::move(r.freqs)), fresh_array(std::move(r.times)),
                              shaped(nb::cast(fresh_array(std::move(r.s))), x));
      },
      nb::arg("x"), nb::arg("fs") = 1.0, nb::arg("nperseg") = 256, nb::arg("noverlap") = nb::none(),
      nb::sig("def spectrogram(x: numpy.typing.NDArray[numpy.float32], fs: float = 1.0, nperseg: int = 256, "
              "noverlap: int | None = None) -> tuple[numpy.typing.NDArray[numpy.float32], "
              "numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32]]"),
      spectrogram_doc.c_str());
}

}  // namespace

void register_public_names(nb::module_& m) {
  register_scan_transforms();
  register_scan_views();
  register_dataset_names();
  nb::module_ utils = nb::borrow<nb::module_>(m.attr("utils"));
  register_estimators(utils);
}

}  // namespace korvane::bindings
