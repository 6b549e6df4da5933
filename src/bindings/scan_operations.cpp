// The scan operations, one row each. A transform's row binds its copying
// and its in-place underscore forms and its public name with the `inplace`
// switch, and records the three names (`_korvane._operations`), from which
// the stub, the docs and the tests take them; the spectra and the C-scan
// bind their public name and their twin. Names, parameters, defaults and the
// core calls are written once, here; each form keeps its own docstring.

#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "bindings/convert.hpp"
#include "bindings/operation.hpp"
#include "bindings/register.hpp"
#include "bindings/release.hpp"
#include "core/sam_scan.hpp"
#include "dsp/stft_psd.hpp"

namespace korvane::bindings {
namespace {

// ------------------------------------------------------------ docstrings

const char* rectangle_parameters =
    "Parameters\n----------\nline_start, line_end : int\n    Lines ``line_start`` to ``line_end - 1``.\n"
    "col_start, col_end : int\n    Columns ``col_start`` to ``col_end - 1``.\n\n";

// Docstring of the copying underscore form `_rectangle_select`, built by joining the shared
// rectangle parameter text between a summary line and a Returns section; the crop row passes it
// through c_str(), so this string must live as long as the binding does.
const std::string select_doc = std::string("Return the scan cut to a rectangle of the grid.\n\n") +
                                      rectangle_parameters + "Returns\n-------\nSAMScan\n    The selection (empty path).";

// Docstring of `_rectangle_select_ip`, sharing the same parameter text; its Returns section is
// None because the in-place form changes the scan it is called on.
const std::string select_ip_doc = std::string("Cut the scan in place to a rectangle of the grid.\n\n") +
                                         rectangle_parameters + "Returns\n-------\nNone";

// Parameter text shared by both `_time_range_select` forms; it ends in a blank line so the Returns
// section that follows starts on its own line.
const char* time_parameters =
    "Parameters\n----------\nstart_time : float\n    Start of the window in ns.\nend_time : float\n"
    "    End of the window in ns.\n\n";

// Docstring of `_time_range_select`, which the time_window row binds to `time_range_select`; that
// call drops the starts and empties the path, unlike the public `time_window`.
const std::string range_doc =
    std::string("Return a copy truncated to the given time range in nanoseconds.\n\n") + time_parameters +
    "Returns\n-------\nSAMScan\n    The cut scan (no start indices, empty path).";

// Docstring of `_time_range_select_ip`, whose core call replaces the scan with a new one from
// `time_range_select`.
const std::string range_ip_doc =
    std::string("Truncate the signals in place to the given time range in nanoseconds.\n\n") + time_parameters +
    "Returns\n-------\nNone";

// Parameter text for the underscore Z-gate forms; it leaves out `offset` because those forms
// always pass the row's default of 0 for it.
const char* gate_parameters =
    "Parameters\n----------\nthreshold : float\n    Level as a fraction of 127, between 0.0 and 1.0.\n"
    "length : int\n    Samples kept from the first sample reaching the level.\n\n";

// Docstring of `_zgate_copy`; its parameters are all required, and the row's in_place_requires_all
// flag only strips defaults from the in-place form.
const std::string zgate_copy_doc = std::string("Apply threshold-based gating and return a copy.\n\n") +
                                     gate_parameters + "Returns\n-------\nSAMScan\n    The gated copy.";

// Docstring of `_zgate_ip`, the Z-gate form that changes the scan and returns None.
const std::string zgate_ip_doc =
    std::string("Apply threshold-based gating in place.\n\n") + gate_parameters + "Returns\n-------\nNone";

// Parameter text shared by `_downsample` and `_downsampled`; it names the four modes that the
// row's check accepts by calling parse_downsample_mode.
const char* const downsample_parameters =
    "Parameters\n----------\nfactor : int\n    Downsampling factor (at least 1, at most ``scanlen``).\n"
    "mode : str, default 'decimate'\n    'decimate' (Chebyshev anti-aliasing filter, then every factor-th\n"
    "    sample), 'mean', 'median' or 'sample' (first sample of each segment).\n\n";
// Docstring of the in-place underscore downsample form.
const std::string downsample_ip_doc =
    std::string("Downsample the signals in place by an integer factor.\n\n") + downsample_parameters +
    "Returns\n-------\nNone";
// Docstring of the copying underscore downsample form.
const std::string downsample_copy_doc = std::string("Return a downsampled copy of the scan.\n\n") +
                                        downsample_parameters + "Returns\n-------\nSAMScan\n    The downsampled copy.";
// Raw string for `_rotate`; the rotate row uses it as it is, with no c_str(), since it is already
// a char pointer.
const char* const rotate_ip_doc = R"(Rotate the spatial grid clockwise in place by 90, 180 or 270 degrees.

Parameters
----------
degrees : int
    Angle; taken modulo 360 (negative angles turn the other way).

Returns
-------
None)";
// Docstring of `_rotated`, the copying rotation.
const char* const rotate_copy_doc =
    "Return a copy with the spatial grid rotated clockwise by 90, 180 or 270 degrees.\n\n"
    "Parameters\n----------\ndegrees : int\n    Angle; taken modulo 360.\n\nReturns\n-------\nSAMScan\n"
    "    The rotated copy.";
// Docstring of `_mirror`; the orientation names below also accept 'X' and 'Y', which this text
// does not list.
const char* const mirror_ip_doc =
    "Mirror the spatial grid in place.\n\nParameters\n----------\norientation : str\n"
    "    'x' reverses the columns (left/right), 'y' the lines (top/bottom).\n\nReturns\n-------\nNone";
// Docstring of `_mirrored`, the copying mirror.
const char* const mirror_copy_doc =
    "Return a mirrored copy of the scan.\n\nParameters\n----------\norientation : str\n"
    "    'x' reverses the columns, 'y' the lines.\n\nReturns\n-------\nSAMScan\n    The mirrored copy.";

// The `inplace` entry that transform_doc adds after a row's own parameters; it ends in a blank
// line so the Returns section starts cleanly.
const char* const inplace_parameter =
    "inplace : bool, default False\n    Change this scan and return None instead of returning a new scan.\n\n";
// Returns section shared by every public transform; it has no trailing newline, so each raw string
// appended after it opens with blank lines before its Raises section.
const char* const transform_returns = "Returns\n-------\nSAMScan or None\n    The new scan, or None in place.";

// Builds a public docstring in a fixed order: summary, a blank line, the Parameters header, the
// row's parameter lines, then the `inplace` entry and Returns. The parameters text must end in a
// newline, or the `inplace` line would join its last line.
std::string transform_doc(const char* summary, const char* parameters) {
  return std::string(summary) + "\n\nParameters\n----------\n" + parameters + inplace_parameter + transform_returns;
}

// The `inplace` entry used by keyword_transform_doc, the builder for the rows whose `inplace` is
// keyword-only (zgate and surface_gate).
const char* const keyword_inplace_parameter =
    "inplace : bool, default False\n    Change this scan and return None instead of returning a new scan.\n\n";

// Same assembly as transform_doc, but with the keyword-only rows' `inplace` entry.
std::string keyword_transform_doc(const char* summary, const char* parameters) {
  return std::string(summary) + "\n\nParameters\n----------\n" + parameters + keyword_inplace_parameter +
         transform_returns;
}

// Public zgate docstring. In its example the header's samplerate of 100.0 MHz gives 10 ns per
// sample, so a first strong sample at index 30 becomes a tzero of 300 ns, and offset=10 moves the
// start 10 samples later, to 400 ns.
const std::string public_zgate_doc = keyword_transform_doc(
      "Align every A-scan on its first strong sample (Z-gate).",
      "threshold : float, default 0.2\n    Level as a fraction of full scale (127), between 0.0 and 1.0.\n"
      "length : int, default 2000\n    Samples kept from the first sample whose magnitude reaches the level.\n"
      "offset : int, default 0\n    Samples between that first sample and the gate's start (negative: before\n"
      "    it). The start is clamped to 0 .. ``scanlen - length``, as the Z-gate\n"
      "    clamps it without an offset; an A-scan that never reaches the level\n"
      "    becomes zeros with start -1.\n") + R"(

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
>>> scan.zgate(0.5, 40, offset=10).header.tzero
400
>>> scan.zgate(0.5, 40, inplace=True) is None
True)";

// Public surface_gate docstring. In its example, at 10 ns per sample the gate 400 to 600 ns holds
// 20 samples, starting 40 samples after the surface echo at sample 40, that is sample 80 or 800
// ns; the defect at sample 90 in one A-scan falls inside it.
const std::string public_surface_gate_doc = keyword_transform_doc(
      "Keep, for every A-scan, the samples from ``start_ns`` to ``stop_ns`` after its own surface echo.",
      "start_ns, stop_ns : float\n    The gate in ns after each A-scan's first sample whose magnitude reaches\n"
      "    ``threshold * 127`` (the Z-gate's level; a sample of -128 counts as 128).\n"
      "    Both are rounded to whole samples; ``start_ns`` may be negative to keep\n"
      "    the surface echo itself.\n"
      "threshold : float, default 0.2\n    Level of the surface echo as a fraction of full scale (127).\n") + R"(

The result's times are true: its ``starts`` (or, when every A-scan moved by
the same amount, its ``tzero``) record where each gate begins, as the
Z-gate records them. As in the Z-gate, a gate that would run past the end
of its A-scan starts earlier (clamped to ``scanlen - length``, and to 0 for
a negative ``start_ns``), and an A-scan that never reaches the level
becomes zeros with start -1.

Raises
------
ValueError
    If ``start_ns >= stop_ns``, the gate holds no sample or more samples than
    the A-scans, or ``threshold`` is outside [0, 1].

Examples
--------
>>> data = np.zeros((6, 200), dtype=np.int8)
>>> data[:, 40:44] = 100                   # the surface echo at sample 40 ...
>>> data[1, 90:94] = 50                    # ... a defect 50 samples below it in one A-scan
>>> scan = kv.SAMScan.from_data(data, kv.SAMHeader(3, 2, 200, 100.0, 0, 25.0))
>>> gate = scan.surface_gate(400.0, 600.0)  # 400 to 600 ns after the surface
>>> gate.scanlen, gate.header.tzero        # 20 samples from sample 80 (800 ns)
(20, 800)
>>> gate.cscan("absmax")
array([[ 0, 50,  0],
       [ 0,  0,  0]], dtype=int8))";

// Public time_window docstring. In its example, 200 to 500 ns at 100 MHz are samples 20 up to, not
// including, 50: 30 samples, with tzero moved to 200.
const std::string public_window_doc = transform_doc(
      "Keep the samples of a time window.",
      "start_time : float\n    Start of the window in ns (on the scan's time axis, which begins at ``tzero``;\n"
      "    on a scan with starts, a Z-gated one, measured from each signal's start).\n"
      "end_time : float\n    End of the window in ns.\n") + R"(

Raises
------
ValueError
    If the window ends before it starts or before ``tzero``, or the starts do
    not hold one entry per signal.
OverflowError
    If a moved start does not fit in 32 bits.

Notes
-----
Every kept sample keeps the time it was recorded at (:meth:`sample_times`):
a scan without starts moves ``tzero`` to the first kept sample; a scan with
starts keeps ``tzero`` and moves each signal's start with the window. (So
does a scan without starts whose first kept sample lies a fraction of a ns
after a whole ns, as ``tzero`` holds whole ns: it gets starts.)
``_time_range_select`` moves ``tzero`` and drops the starts.

The window is half-open: it keeps the samples from ``start_time`` up to,
not including, ``end_time`` (each end rounded to the nearest sample). At
500 MHz, ``time_window(500, 700)`` keeps 100 samples, 500 to 698 ns.
xarray's ``sel(t=slice(500, 700))`` on the ``t`` coordinate of
``to_xarray()`` or of the ``korvane`` backend keeps both ends, 101 samples;
end the slice half a sample earlier (``slice(500, 699)`` at 500 MHz) to
select what ``time_window`` keeps.

Examples
--------
>>> data = np.random.default_rng(0).integers(-20, 20, size=(12, 100), dtype=np.int8)
>>> scan = kv.SAMScan.from_data(data, kv.SAMHeader(4, 3, 100, 100.0, 0, 25.0))
>>> window = scan.time_window(200.0, 500.0)   # 100 MHz: samples 20 to 49
>>> window.scanlen, window.header.tzero
(30, 200))";

// Public downsample docstring; in its example a factor of 4 on 100 samples at 100 MHz gives 25
// samples at 25 MHz.
const std::string public_downsample_doc = transform_doc(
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

// Public rotate docstring; in its example a 90-degree turn swaps the grid's shape from (3, 4) to
// (4, 3).
const std::string public_rotate_doc =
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

// Public mirror docstring; in its example, 'x' on a 4-column grid puts column 3 at column 0.
const std::string public_mirror_doc =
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

const std::string public_crop_doc = transform_doc(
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

// Segment parameter text shared by the psd, power_spectrogram and _compute_stft docstrings; the
// defaults it names match default_nperseg and default_noverlap used in segment_params.
const char* segment_parameters =
    "Parameters\n----------\nnperseg : int, default 256\n    Samples per segment.\n"
    "noverlap : int, default 128\n    Samples shared by neighbouring segments (less than ``nperseg``).\n\n";

// Raises section appended to the psd and spectrogram docstrings; it is a std::string so it can be
// joined with operator+.
const std::string segment_errors =
    "Raises\n------\nValueError\n    If ``nperseg`` is longer than ``scanlen``, or ``noverlap`` is not less than\n"
    "    ``nperseg``.\nRuntimeError\n    If the deferred samples cannot be read from the file.\n\n";

// Docstring of `_compute_stft`, the underscore twin that shares scan_stft with the public `stft`.
const std::string stft_twin_doc =
    std::string("Compute the one-sided Short-Time Fourier Transform (STFT) of every A-scan.\n\n") +
    segment_parameters +
    "Returns\n-------\ntuple\n    (freqs, times, Z): frequencies in Hz (float32), segment times in s shifted to\n"
    "    the scan's time origin (float32) and the complex64 transform of shape\n"
    "    (n_signals, n_freqs, n_frames), as scipy.signal.stft with a Hann window,\n"
    "    boundary=None, padded=False and detrend=False.";

// PSD docstring. In its example, nperseg 32 at 100 MHz gives a frequency step of 100e6 / 32 =
// 3.125 MHz and 32 / 2 + 1 = 17 one-sided bins, the last at 50 MHz.
const std::string psd_doc =
    std::string("Power spectral density of every A-scan via Welch's method.\n\n") + segment_parameters +
    "Returns\n-------\ntuple\n    (freqs, P): frequencies in Hz (float32) and the one-sided density of shape\n"
    "    (n_signals, n_freqs) (float32), as scipy.signal.welch with a Hann window\n    and detrend=False.\n\n" +
    segment_errors +
    "Examples\n--------\n>>> data = np.random.default_rng(0).integers(-20, 20, size=(6, 100), dtype=np.int8)\n"
    ">>> scan = kv.SAMScan.from_data(data, kv.SAMHeader(3, 2, 100, 100.0, 0, 25.0))\n"
    ">>> freqs, P = scan.psd(nperseg=32, noverlap=16)\n"
    ">>> P.shape, float(freqs[1]), float(freqs[-1])   # 100 MHz: up to 50 MHz in steps of 3.125 MHz\n"
    "((6, 17), 3125000.0, 50000000.0)";

// Spectrogram docstring. In its example, 100 samples in segments of 32 with a step of 32 - 16 = 16
// give (100 - 32) / 16 + 1 = 5 frames (rounded down), whose first centres at samples 16 and 32 are
// 160 and 320 ns.
const std::string spectrogram_doc =
    std::string("Compute the power spectrogram of every A-scan.\n\n") + segment_parameters +
    "Returns\n-------\ntuple\n    (freqs, times, S): frequencies in Hz, segment times in s from the first\n"
    "    sample and the density of shape (n_signals, n_freqs, n_frames), all float32,\n"
    "    as scipy.signal.spectrogram with a Hann window, detrend=False, mode='psd'.\n\n" +
    segment_errors +
    "Examples\n--------\n>>> data = np.random.default_rng(0).integers(-20, 20, size=(6, 100), dtype=np.int8)\n"
    ">>> scan = kv.SAMScan.from_data(data, kv.SAMHeader(3, 2, 100, 100.0, 0, 25.0))\n"
    ">>> freqs, times, S = scan.power_spectrogram(nperseg=32, noverlap=16)\n"
    ">>> S.shape, times[:2]   # segment centres at 16 and 32 samples of 10 ns\n"
    "((6, 17, 5), array([1.6e-07, 3.2e-07], dtype=float32))";

// Docstring of `image`, bound only in the image group, with the three modes of image_mode_names
// and no default mode.
constexpr const char* image_doc = R"(Reduce every A-scan to a single value and reshape the result into a C-scan image of shape (nlines, cols).

Parameters
----------
mode : str
    'max' (largest sample, int8), 'absmax' (largest magnitude, limited to
    127, int8) or 'power' (sum of squared samples, float32).

Returns
-------
numpy.ndarray
    The image, shape (nlines, cols).

Raises
------
ValueError
    If ``mode`` is not one of the three.
RuntimeError
    If the deferred samples cannot be read from the file.

Examples
--------
>>> data = np.zeros((6, 40), dtype=np.int8)
>>> data[:, 5] = [10, -20, 30, -128, 50, 60]
>>> scan = kv.SAMScan.from_data(data, kv.SAMHeader(3, 2, 40, 100.0, 0, 25.0))
>>> scan.image("max")
array([[10,  0, 30],
       [ 0, 50, 60]], dtype=int8)
>>> scan.image("absmax")
array([[ 10,  20,  30],
       [127,  50,  60]], dtype=int8)
>>> scan.image("power")[0]
array([100., 400., 900.], dtype=float32))";

// Docstring of the public `cscan`, whose mode defaults to 'absmax' and takes the five modes of
// cscan_mode_names; 'p2p' returns int16 because a peak-to-peak span of int8 samples can reach 255.
constexpr const char* cscan_doc = R"(C-scan image: every A-scan reduced to one value, on the (nlines, cols) grid.

Parameters
----------
mode : str, default 'absmax'
    'absmax' (largest magnitude, limited to 127, int8), 'max' (largest
    sample, int8), 'power' (sum of squared samples, float32), 'p2p'
    (peak to peak: largest minus smallest sample, exact, int16) or 'rms'
    (root mean square of the samples, float32).

Returns
-------
numpy.ndarray
    The image, shape (nlines, cols); pixel (line, col) is ``resolution`` um
    from its neighbours.

Raises
------
ValueError
    If ``mode`` is not one of the five (the error's note lists them).

Examples
--------
>>> data = np.random.default_rng(0).integers(-20, 20, size=(12, 100), dtype=np.int8)
>>> scan = kv.SAMScan.from_data(data, kv.SAMHeader(4, 3, 100, 100.0, 0, 25.0))
>>> scan.cscan("absmax").shape, scan.cscan("absmax").dtype, scan.cscan("power").dtype
((3, 4), dtype('int8'), dtype('float32'))
>>> np.array_equal(scan.cscan("p2p").ravel(), np.ptp(data.astype(np.int16), axis=1))
True)";

// Shared entry for the `window` parameter, spliced into tof_doc between threshold and
// after_surface and appended after threshold in depth_doc.
const std::string window_parameter =
    "window : tuple of float or None, default None\n"
    "    (start, stop) in ns: only a crossing inside it counts. On the signals'\n"
    "    time axis, or after each A-scan's surface crossing with\n"
    "    ``after_surface``; it must lie within the signals' times.\n";

// tof docstring. In its example each Gaussian echo peaks 100 at sample 50 + 2k; at 10 ns per
// sample the crossing of 63.5, interpolated before the peak, lands at 462.3 ns for k = 0, and each
// next A-scan is 20 ns later.
const std::string tof_doc = std::string(R"(Time of flight: when every A-scan first reaches ``threshold * 127``, in ns.

The first sample whose magnitude reaches the level (a sample of -128
counts as 128) and the sample before it are joined by a straight line,
and the time is where that line reaches the level, so the result moves in
fractions of a sample. When the search begins on a sample already at the
level (at the start of the signal or of the window) the time is that
sample's. A-scans with a start of -1 (a gate found nothing) have no time.

Parameters
----------
threshold : float, default 0.5
    Level as a fraction of full scale (127), between 0.0 and 1.0.
)") + window_parameter + R"(after_surface : bool, default False
    Measure from each A-scan's own first crossing (its surface echo) instead
    of the time axis. Without a window the next crossing is the first one
    after the surface echo has fallen below the level; for RF signals give a
    window that starts after the surface echo.

Returns
-------
numpy.ndarray
    float32 (nlines, cols): the time in ns (on the scan's time axis, which
    includes ``tzero`` and the starts), NaN where no sample reaches the
    level.

Raises
------
ValueError
    If ``threshold`` is outside [0, 1], or ``window`` is reversed or reaches
    outside the signals' times (the message gives their range in ns).

See Also
--------
depth : the same time after the surface, in mm.

Examples
--------
>>> t = np.arange(200)
>>> echo = lambda at: 100 * np.exp(-0.5 * ((t - at) / 4.0) ** 2)
>>> data = np.array([echo(50 + 2 * k) for k in range(6)]).astype(np.int8)
>>> scan = kv.SAMScan.from_data(data, kv.SAMHeader(3, 2, 200, 100.0, 0, 25.0))
>>> np.round(scan.tof(0.5), 1)             # 100 MHz: 10 ns per sample
array([[462.3, 482.3, 502.3],
       [522.3, 542.3, 562.3]], dtype=float32))";

// depth docstring. In its example the second echo lies 100 + 10k samples after the surface echo,
// 1000 ns for k = 0, and 1e-6 s times 6000 m/s / 2 gives 3 mm; each k adds 100 ns, or 0.3 mm.
const std::string depth_doc = std::string(R"(Depth or thickness in mm: the time from each A-scan's surface echo to its next echo.

The time between the first crossing of ``threshold * 127`` (the surface
echo) and the next crossing, as :meth:`tof` gives it with
``after_surface=True``, times ``velocity_m_s / 2`` (the sound goes there
and back).

Parameters
----------
velocity_m_s : float
    Speed of sound in the part, in m/s (aluminium about 6320, silicon about
    8430 for longitudinal waves).
threshold : float, default 0.5
    Level of both echoes as a fraction of full scale (127).
)") + window_parameter + R"(
Returns
-------
numpy.ndarray
    float32 (nlines, cols) in mm, NaN where either echo is missing.

Raises
------
ValueError
    If ``velocity_m_s`` is not positive, ``threshold`` is outside [0, 1], or
    ``window`` is reversed or outside the signals' times.

See Also
--------
tof : the times themselves.

Examples
--------
>>> t = np.arange(400)
>>> echo = lambda at: 100 * np.exp(-0.5 * ((t - at) / 3.0) ** 2)
>>> data = np.array([echo(50) + echo(150 + 10 * k) for k in range(4)]).astype(np.int8)
>>> scan = kv.SAMScan.from_data(data, kv.SAMHeader(2, 2, 400, 100.0, 0, 25.0))
>>> scan.depth(6000.0, window=(200.0, 3000.0))   # 1000 ns and more below the surface
array([[3. , 3.3],
       [3.6, 3.9]], dtype=float32))";

// Docstring of the public `stft`; in its example 5 frames of 17 bins come from the same segment
// arithmetic as the spectrogram example.
constexpr const char* stft_public_doc = R"(Short-time Fourier transform of every A-scan.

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
((12, 17, 5), dtype('complex64'), 3125000.0))";

// ------------------------------------------------------------ the table

template <class... T>
struct types {};

// One transform: its three names, its parameters with their defaults, the
// refusals made before a deferred scan is loaded, the copying and the
// in-place core calls, and a docstring per form. Keyword-only parameters
// that only the public name takes come last in the core calls; the
// underscore forms run with their defaults. A transform without underscore
// names has only its public name.
template <class Positional, class Keywords = types<>>
struct transform_row;

// A row is a plain aggregate built by scan_transforms and passed to a visitor; Args are the
// positional parameters shared by every form, and Keys are the keyword-only ones only the public
// name takes.
template <class... Args, class... Keys>
struct transform_row<types<Args...>, types<Keys...>> {
  // Name bound by def_public_form and passed to record_forms.
  const char* public_name;
  // Null when the transform has no underscore forms; def_underscore_forms then binds nothing and
  // record_forms gets null names.
  const char* copy_name;
  const char* in_place_name;
  // One entry per positional argument, in call order; an entry given a default value makes that
  // argument optional in the binding.
  std::array<parameter, sizeof...(Args)> params;
  // Runs on the converted arguments before any snapshot is taken, so a bad argument is refused
  // without loading the scan's samples.
  void (*check)(const Args&...);
  // Returns a new scan from the snapshot; positional arguments come first, then the keyword-only
  // ones, matching the order of def_public_form's parameter array.
  sam_scan (*copy)(sam_scan&, const Args&..., const Keys&...);
  // Changes the scan it is given; the rows for time_window and crop do this by assigning the new
  // scan from the copying call.
  void (*change)(sam_scan&, const Args&..., const Keys&...);
  // Public and underscore docstrings are raw pointers into the namespace-level strings above,
  // which must therefore outlive every binding.
  const char* public_doc;
  const char* copy_doc;
  const char* in_place_doc;
  // The in-place form has no defaults: its arguments are all required.
  bool in_place_requires_all = false;
  // The public name's keyword-only parameters and their defaults.
  std::array<const char*, sizeof...(Keys)> keywords = {};
  // The keyword values are supplied in two ways: def_underscore_forms passes them to the core call
  // through std::apply, and def_public_form turns them into the keyword parameters' defaults.
  std::tuple<Keys...> keyword_defaults = {};
  // `inplace` keyword-only too (always so when there are keywords).
  bool inplace_keyword_only = false;
  // The public name's own core calls, where it keeps more than the
  // underscore forms (null: the same calls).
  sam_scan (*public_copy)(sam_scan&, const Args&..., const Keys&...) = nullptr;
  // When set, the public form calls this instead of change; only time_window sets it, so the
  // public name moves starts while the underscore forms do not.
  void (*public_change)(sam_scan&, const Args&..., const Keys&...) = nullptr;
};

// The check of rows that have nothing to refuse before loading.
template <class... Args>
void no_check(const Args&...) {}

// Shorthand for rows with no keyword-only parameters, whose Keys pack is empty.
template <class... Args>
using positional = transform_row<types<Args...>>;

// Wrap C++ values as Python objects for parameter defaults; number gives a float, so a default of
// 0.2 appears in Python as 0.2, not 0.
nb::object number(double value) { return nb::float_(value); }
nb::object integer(long long value) { return nb::int_(value); }
nb::object text(const char* value) { return nb::str(value); }

// The choices a mirror takes (the orientation is read case-blind).
constexpr std::array<std::string_view, 4> orientation_names{"x", "y", "X", "Y"};

// Calls visit(row) for every transform, in the order of the public names.
template <class Visit>
void scan_transforms(Visit&& visit) {
  // The only row with a keyword-only parameter: offset, with default 0, comes after the positional
  // threshold and length in both core calls.
  visit(transform_row<types<double, std::int64_t>, types<std::int64_t>>{
      .public_name = "zgate",
      .copy_name = "_zgate_copy",
      .in_place_name = "_zgate_ip",
      .params = {parameter{"threshold", number(0.2)}, parameter{"length", integer(2000)}},
      .check = no_check,
      .copy = [](sam_scan& s, const double& threshold, const std::int64_t& length,
                 const std::int64_t& offset) { return s.zgated(threshold, length, offset); },
      .change = [](sam_scan& s, const double& threshold, const std::int64_t& length,
                   const std::int64_t& offset) { s.zgate(threshold, length, offset); },
      .public_doc = public_zgate_doc.c_str(),
      .copy_doc = zgate_copy_doc.c_str(),
      .in_place_doc = zgate_ip_doc.c_str(),
      .in_place_requires_all = true,
      .keywords = {"offset"},
      .keyword_defaults = {0},
      .inplace_keyword_only = true});
  // No underscore names, so only `surface_gate` is bound; its `inplace` is keyword-only, though it
  // has no Keys.
  visit(positional<double, double, double>{
      .public_name = "surface_gate",
      .copy_name = nullptr,
      .in_place_name = nullptr,
      .params = {parameter{"start_ns"}, parameter{"stop_ns"}, parameter{"threshold", number(0.2)}},
      .check = no_check,
      .copy = [](sam_scan& s, const double& start, const double& stop,
                 const double& threshold) { return s.surface_gated(start, stop, threshold); },
      .change = [](sam_scan& s, const double& start, const double& stop,
                   const double& threshold) { s.surface_gate(start, stop, threshold); },
      .public_doc = public_surface_gate_doc.c_str(),
      .copy_doc = nullptr,
      .in_place_doc = nullptr,
      .inplace_keyword_only = true});
  // Designated initializers leave public_copy and public_change last, in declaration order, as
  // aggregate initialization requires.
  visit(positional<double, double>{
      .public_name = "time_window",
      .copy_name = "_time_range_select",
      .in_place_name = "_time_range_select_ip",
      .params = {parameter{"start_time"}, parameter{"end_time"}},
      .check = no_check,
      .copy = [](sam_scan& s, const double& start, const double& end) { return s.time_range_select(start, end); },
      .change = [](sam_scan& s, const double& start, const double& end) { s = s.time_range_select(start, end); },
      .public_doc = public_window_doc.c_str(),
      .copy_doc = range_doc.c_str(),
      .in_place_doc = range_ip_doc.c_str(),
      .public_copy = [](sam_scan& s, const double& start, const double& end) { return s.time_window(start, end); },
      .public_change = [](sam_scan& s, const double& start, const double& end) { s = s.time_window(start, end); }});
  // Positional aggregate initialization: the values follow the field order name, copy name,
  // in-place name, params, check, copy, change and the three docstrings. The check parses the mode
  // only so that a bad mode is refused before loading; the core calls parse it again.
  visit(positional<std::uint64_t, std::string>{
      "downsample", "_downsampled", "_downsample",
      {parameter{"factor"}, parameter{"mode", text("decimate"), choices_of(downsample_mode_names)}},
      [](const std::uint64_t&, const std::string& mode) { parse_downsample_mode(mode); },
      [](sam_scan& s, const std::uint64_t& factor, const std::string& mode) {
        // parse_downsample_mode turns the string into the mode the core call takes.
        return s.downsampled(factor, parse_downsample_mode(mode));
      },
      [](sam_scan& s, const std::uint64_t& factor, const std::string& mode) {
        s.downsample(factor, parse_downsample_mode(mode));
      },
      public_downsample_doc.c_str(), downsample_copy_doc.c_str(), downsample_ip_doc.c_str()});
  // The angle reaches the core call as std::int32_t, so Python integers outside that range are
  // refused by the conversion.
  visit(positional<std::int32_t>{
      "rotate", "_rotated", "_rotate", {parameter{"degrees"}}, no_check,
      [](sam_scan& s, const std::int32_t& degrees) { return s.rotated(degrees); },
      [](sam_scan& s, const std::int32_t& degrees) { s.rotate(degrees); }, public_rotate_doc.c_str(),
      rotate_copy_doc, rotate_ip_doc});
  // An empty {} default leaves orientation required; the choices come from the four case variants,
  // and the underscore forms clear them.
  visit(positional<std::string>{
      "mirror", "_mirrored", "_mirror", {parameter{"orientation", {}, choices_of(orientation_names)}}, no_check,
      [](sam_scan& s, const std::string& orientation) { return s.mirrored(orientation); },
      [](sam_scan& s, const std::string& orientation) { s.mirror(orientation); }, public_mirror_doc.c_str(),
      mirror_copy_doc, mirror_ip_doc});
  // Four int64 bounds in the order line start, line end, column start, column end, each end
  // exclusive as in a slice.
  visit(positional<std::int64_t, std::int64_t, std::int64_t, std::int64_t>{
      "crop", "_rectangle_select", "_rectangle_select_ip",
      {parameter{"line_start"}, parameter{"line_end"}, parameter{"col_start"}, parameter{"col_end"}},
      no_check,
      [](sam_scan& s, const std::int64_t& l0, const std::int64_t& l1, const std::int64_t& c0, const std::int64_t& c1) {
        return s.rectangle_select(l0, l1, c0, c1);
      },
      [](sam_scan& s, const std::int64_t& l0, const std::int64_t& l1, const std::int64_t& c0, const std::int64_t& c1) {
        s = s.rectangle_select(l0, l1, c0, c1);
      },
      public_crop_doc.c_str(), select_doc.c_str(), select_ip_doc.c_str()});
}

// The underscore forms: a copy (the scan is left alone) and a change in place.
// Their signatures keep `str` for a mode, as the code that calls them has
// always been checked against.
template <class... Args, class... Keys>
void def_underscore_forms(nb::handle cls, const transform_row<types<Args...>, types<Keys...>>& row) {
  // Rows without underscore names, such as surface_gate, bind nothing here.
  if (!row.copy_name) return;
  // A local copy, so clearing choices leaves the row's own params, which def_public_form reads,
  // untouched.
  std::array<parameter, sizeof...(Args)> params = row.params;
  for (parameter& p : params) p.choices.clear();
  // The lambda captures the function pointers and keyword defaults by value, because the row is a
  // temporary that ends once visit returns, while the binding keeps the lambda.
  def_operation(cls, operation<sam_scan&, Args...>{row.copy_name, params, "SAMScan", row.copy_doc},
                [check = row.check, copy = row.copy, keys = row.keyword_defaults](sam_scan& s, Args... args) {
                  // Arguments are refused before on_snapshot, so a failing check never touches the
                  // scan's data.
                  check(args...);
                  return on_snapshot(s, [&](sam_scan& snap) {
                    // Expands the keyword defaults after the positional arguments; for zgate this
                    // calls zgated(threshold, length, 0).
                    return std::apply([&](const Keys&... k) { return copy(snap, args..., k...); }, keys);
                  });
                });
  // Starts from the copy form's parameters, already stripped of choices, so both forms show `str`
  // for a mode.
  std::array<parameter, sizeof...(Args)> in_place_params = params;
  // For zgate this removes the 0.2 and 2000 defaults, making every argument of `_zgate_ip`
  // required; the empty nb::object replaces each default value.
  if (row.in_place_requires_all)
    for (parameter& p : in_place_params) p.default_value = nb::object();
  // Declared as returning None; the lambda below returns nothing.
  def_operation(cls, operation<sam_scan&, Args...>{row.in_place_name, in_place_params, "None", row.in_place_doc},
                [check = row.check, change = row.change, keys = row.keyword_defaults](sam_scan& s, Args... args) {
                  check(args...);
                  // The change runs on the scan given by in_place, inside the same std::apply
                  // expansion as the copy.
                  in_place(s, [&](sam_scan& snap) {
                    std::apply([&](const Keys&... k) { change(snap, args..., k...); }, keys);
                  });
                });
}

// The public name: a new scan, or None with inplace=True. Both run without
// the interpreter lock on a snapshot, as the underscore forms do.
template <class... Args, class... Keys>
void def_public_form(nb::handle cls, const transform_row<types<Args...>, types<Keys...>>& row) {
  // The number of positional parameters, which is also the index of the first keyword-only
  // parameter.
  constexpr std::size_t count = sizeof...(Args);
  // Positional parameters, then one per keyword, then `inplace` last. For zgate that is 2 + 1 + 1
  // = 4 entries: threshold, length, offset, inplace.
  std::array<parameter, count + sizeof...(Keys) + 1> params;
  std::copy(row.params.begin(), row.params.end(), params.begin());
  // The fold expression writes each keyword's name and default at index count onward, in pack
  // order; for zgate, "offset" with default 0 goes to index 2.
  std::apply(
      [&](const Keys&... defaults) {
        std::size_t i = count;
        ((params[i] = parameter{row.keywords[i - count], nb::cast(defaults)}, ++i), ...);
      },
      row.keyword_defaults);
  // `inplace` always comes last and defaults to False, which makes the copying call the default.
  params.back() = parameter{"inplace", nb::bool_(false)};
  // The signature adds Keys and the bool after Args, in the same order as params, so each
  // parameter entry lines up with one argument.
  const operation<sam_scan&, Args..., Keys..., bool> op{row.public_name, params, "SAMScan | None", row.public_doc};
  // Chooses the public core calls once, at binding time: time_window gets its own, and every other
  // row falls back to the underscore forms' calls.
  auto body = [check = row.check, copy = row.public_copy ? row.public_copy : row.copy,
               change = row.public_change ? row.public_change : row.change](
                  sam_scan& s, Args... args, Keys... keys, bool inplace) -> std::optional<sam_scan> {
    // The check runs for both branches, before the scan is touched.
    check(args...);
    // Without inplace the result is the new scan from the snapshot, and the original scan is left
    // alone.
    if (!inplace) return on_snapshot(s, [&](sam_scan& snap) { return copy(snap, args..., keys...); });
    // With inplace the scan is changed and the optional comes back empty, which reaches Python as
    // None, matching the "SAMScan | None" return type.
    in_place(s, [&](sam_scan& snap) { change(snap, args..., keys...); });
    return std::nullopt;
  };
  // Keyword-only rows pass count, the number of positional parameters, as the template argument,
  // so that the parameters after them, keywords and `inplace`, are taken by keyword as the row
  // comment says; other rows take `inplace` positionally as well.
  if (row.inplace_keyword_only || sizeof...(Keys) > 0) def_operation<count>(cls, op, body);
  else def_operation(cls, op, body);
  // Records the public name with its two underscore names and the inplace switch; for surface_gate
  // both names are null.
  record_forms(cls, {.name = row.public_name, .copy = row.copy_name, .in_place = row.in_place_name,
                     .inplace_switch = true});
}

// ------------------------------------------------------------ spectra and C-scans

std::array<parameter, 2> segment_params() {
  // Fresh parameter objects on each call, since each binding takes its own array.
  return {parameter{"nperseg", integer(default_nperseg)}, parameter{"noverlap", integer(default_noverlap)}};
}

// Return annotation shared by `_compute_stft` and `stft`, listing the order of the tuple scan_stft
// builds.
constexpr const char* stft_returns =
    "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32], "
    "numpy.typing.NDArray[numpy.complex64]]";
constexpr const char* image_returns = "numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.int8]";

// Shared by `_compute_stft` and `stft`; the arrays are computed on a snapshot and moved into fresh
// arrays.
nb::object scan_stft(sam_scan& s, std::size_t nperseg, std::size_t noverlap) {
  stft_result r = on_snapshot(s, [&](sam_scan& snap) { return snap.compute_stft(nperseg, noverlap); });
  // The tuple order freqs, times, z is the order both STFT docstrings and stft_returns state.
  return nb::make_tuple(fresh_array(std::move(r.freqs)), fresh_array(std::move(r.times)), fresh_array(std::move(r.z)));
}

// The mode is parsed against the given set before the snapshot, so a mode outside that set is
// refused before any samples are read; `image` and `cscan` differ only in the set passed.
nb::object image_in_modes(sam_scan& s, const std::string& mode, std::span<const std::string_view> modes) {
  const image_mode parsed = parse_image_mode(mode, modes);
  scan_image image = on_snapshot(s, [&](sam_scan& snap) { return snap.image(parsed); });
  // The image is a variant; visiting it turns whichever element type it holds into an array of
  // that dtype, which is why the annotations list several array types.
  return std::visit([](auto&& picture) { return nb::cast(fresh_array(std::move(picture))); }, std::move(image));
}

// `image` accepts only image_mode_names.
nb::object image_of(sam_scan& s, const std::string& mode) { return image_in_modes(s, mode, image_mode_names); }
// `cscan` accepts cscan_mode_names, the five modes of its docstring.
nb::object cscan_of(sam_scan& s, const std::string& mode) { return image_in_modes(s, mode, cscan_mode_names); }

constexpr const char* cscan_returns =
    "numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.int8] | numpy.typing.NDArray[numpy.int16]";

using window_argument = std::optional<std::pair<double, double>>;

// None from Python becomes an empty optional, meaning no window; a pair becomes an ns_window of
// start and stop, with no check here, so range errors come from the core calls.
std::optional<ns_window> window_of(const window_argument& w) {
  if (!w) return std::nullopt;
  return ns_window{w->first, w->second};
}

// Binds tof and depth, each returning a float32 image computed on a snapshot.
void def_flight_images(nb::handle cls) {
  constexpr const char* float_image = "numpy.typing.NDArray[numpy.float32]";
  // The template argument 1 is the count of positional parameters, threshold, matching how
  // def_public_form passes its count.
  def_operation<1>(cls,
                   operation<sam_scan&, double, window_argument, bool>{
                       "tof",
                       {parameter{"threshold", number(0.5)}, parameter{"window", nb::none()},
                        parameter{"after_surface", nb::bool_(false)}},
                       float_image,
                       tof_doc.c_str()},
                   [](sam_scan& s, double threshold, const window_argument& window, bool after_surface) {
                     // The window is converted before the core call, so time_of_flight receives no
                     // window or an ns_window.
                     array2d<float> image = on_snapshot(s, [&](sam_scan& snap) {
                       return snap.time_of_flight(threshold, window_of(window), after_surface);
                     });
                     // The image is moved into the returned array.
                     return fresh_array(std::move(image));
                   });
  // Here 2 covers velocity_m_s and threshold; velocity has no default, so it is always required.
  def_operation<2>(cls,
                   operation<sam_scan&, double, double, window_argument>{
                       "depth",
                       {parameter{"velocity_m_s"}, parameter{"threshold", number(0.5)},
                        parameter{"window", nb::none()}},
                       float_image,
                       depth_doc.c_str()},
                   [](sam_scan& s, double velocity, double threshold, const window_argument& window) {
                     // Same flow as tof, with the speed of sound passed first to the core depth
                     // call.
                     array2d<float> image = on_snapshot(
                         s, [&](sam_scan& snap) { return snap.depth(velocity, threshold, window_of(window)); });
                     return fresh_array(std::move(image));
                   });
}

using spectrum_operation = operation<sam_scan&, std::uint64_t, std::uint64_t>;

// The underscore twin of `stft`, bound with the other spectra.
constexpr const char* compute_stft_name = "_compute_stft";

// Binds the underscore STFT twin and the two public spectra; the public `stft` is bound in the
// public_names group instead.
void def_spectra(nb::handle cls) {
  // scan_stft is bound directly as a function pointer; its size_t parameters take the operation's
  // uint64 arguments.
  def_operation(cls, spectrum_operation{compute_stft_name, segment_params(), stft_returns, stft_twin_doc.c_str()},
                &scan_stft);
  // psd returns a pair: frequencies and the density per A-scan.
  def_operation(cls,
                spectrum_operation{"psd", segment_params(),
                                   "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32]]",
                                   psd_doc.c_str()},
                [](sam_scan& s, std::size_t nperseg, std::size_t noverlap) {
                  // Computed on a snapshot, then moved into the returned arrays.
                  welch_result r = on_snapshot(s, [&](sam_scan& snap) { return snap.psd(nperseg, noverlap); });
                  return nb::make_tuple(fresh_array(std::move(r.freqs)), fresh_array(std::move(r.p)));
                });
  def_operation(cls,
                spectrum_operation{"power_spectrogram", segment_params(),
                                   "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32], "
                                   "numpy.typing.NDArray[numpy.float32]]",
                                   spectrogram_doc.c_str()},
                [](sam_scan& s, std::size_t nperseg, std::size_t noverlap) {
                  // The same flow with three arrays: freqs, times and s, in the order the
                  // docstring states.
                  spectrogram_result r =
                      on_snapshot(s, [&](sam_scan& snap) { return snap.power_spectrogram(nperseg, noverlap); });
                  return nb::make_tuple(fresh_array(std::move(r.freqs)), fresh_array(std::move(r.times)),
                                        fresh_array(std::move(r.s)));
                });
}

}  // namespace

// Binds one group of operations per call, chosen by forms; each enumerator binds a separate group,
// so a class gets only the groups it is called with.
void register_scan_operations(nb::handle cls, scan_forms forms) {
  switch (forms) {
    // Only `image` is bound here, and its mode has no default.
    case scan_forms::image:
      def_operation(cls,
                    operation<sam_scan&, std::string>{
                        "image", {parameter{"mode", {}, choices_of(image_mode_names)}}, image_returns, image_doc},
                    &image_of);
      break;
    // Binds the copy and in-place underscore forms of every row that has them.
    case scan_forms::underscore_transforms:
      scan_transforms([&](const auto& row) { def_underscore_forms(cls, row); });
      break;
    // Binds `_compute_stft`, `psd` and `power_spectrogram`.
    case scan_forms::spectra:
      def_spectra(cls);
      break;
    // Public transforms first, then `cscan`, `tof`, `depth` and `stft`.
    case scan_forms::public_names:
      // The same rows as the underscore group, now bound under their public names with the
      // `inplace` switch.
      scan_transforms([&](const auto& row) { def_public_form(cls, row); });
      // The mode default 'absmax' is given as a Python str so it appears in the signature.
      def_operation(cls,
                    operation<sam_scan&, std::string>{"cscan",
                                                      {parameter{"mode", text("absmax"), choices_of(cscan_mode_names)}},
                                                      cscan_returns, cscan_doc},
                    &cscan_of);
      // Binds `tof` and `depth` on the class.
      def_flight_images(cls);
      // The same scan_stft as `_compute_stft`, with the public docstring.
      def_operation(cls, spectrum_operation{"stft", segment_params(), stft_returns, stft_public_doc}, &scan_stft);
      // Records `stft` with `_compute_stft` as its copying twin; it has no in-place form and no
      // inplace switch.
      record_forms(cls, {.name = "stft", .copy = compute_stft_name});
      break;
  }
}

}  // namespace korvane::bindings
