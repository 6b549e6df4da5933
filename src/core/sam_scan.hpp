#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/array2d.hpp"
#include "core/sam_header.hpp"
#include "core/sam_labels.hpp"
#include "core/sample_source.hpp"
#include "dsp/scan_downsample.hpp"

namespace korvane {

struct stft_result;
struct welch_result;
struct spectrogram_result;

// A C-scan image: int8 for 'max' and 'absmax', int16 for 'p2p', float32
// for 'power' and 'rms'.
using scan_image = std::variant<array2d<std::int8_t>, array2d<std::int16_t>, array2d<float>>;

// The parts of an acquisition that can disagree with each other.
enum class scan_parts : unsigned {
  grid = 1,    // the header's grid and scan length against the signal matrix
  labels = 2,  // one label value per signal
  starts = 4,  // one start index per signal, when starts are present
  all = 7,
};
constexpr scan_parts operator|(scan_parts a, scan_parts b) {
  return static_cast<scan_parts>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

// The one consistency check of an acquisition (header, a rows x cols signal
// matrix, the number of label values, the starts), for every operation that
// indexes with these parts and every writer that stores them together.
// Tests the requested parts in the order of scan_parts; invalid_argument
// "Data mismatch with header." when the header's nlines x scanspline signals
// of scanlen samples are not exactly the matrix, "<subject> has 4 labels for
// 6 signals." or "<subject> has 2 starts for 6 signals." otherwise. The
// subject defaults to "The scan"; a given one also prefixes the first
// message ("Cube 1: data mismatch with header.").
void require_consistent(const sam_header& header, std::size_t rows, std::size_t cols, std::size_t labels,
                        const std::optional<std::vector<std::int32_t>>& starts, scan_parts parts,
                        const std::string& subject = {});

// 'decimate', 'mean', 'median' or 'sample' exactly; anything else fails.
inline constexpr std::array<std::string_view, 4> downsample_mode_names{"decimate", "mean", "median", "sample"};
downsample_mode parse_downsample_mode(const std::string& mode);

// The C-scan reductions, one table. `image` takes the first three; the
// C-scan takes them all (peak-to-peak and root mean square added).
enum class image_mode { max, absmax, power, p2p, rms };
struct image_mode_name {
  std::string_view name;
  image_mode mode;
};
inline constexpr std::array<image_mode_name, 5> image_modes{{{"max", image_mode::max},
                                                             {"absmax", image_mode::absmax},
                                                             {"power", image_mode::power},
                                                             {"p2p", image_mode::p2p},
                                                             {"rms", image_mode::rms}}};
template <std::size_t N>
constexpr std::array<std::string_view, N> first_image_mode_names() {
  static_assert(N <= image_modes.size());
  std::array<std::string_view, N> names{};
  for (std::size_t i = 0; i < N; ++i) names[i] = image_modes[i].name;
  return names;
}
inline constexpr auto image_mode_names = first_image_mode_names<3>();
inline constexpr auto cscan_mode_names = first_image_mode_names<image_modes.size()>();
// A mode among `allowed` (image_mode_names or cscan_mode_names); anything
// else is invalid_argument "Unsupported image type: " + mode, with the
// allowed names in its note.
image_mode parse_image_mode(const std::string& mode,
                            std::span<const std::string_view> allowed = image_mode_names);

// A time window in ns, [start, stop].
struct ns_window {
  double start;
  double stop;
};

// One acquisition in memory: an int8 signal matrix (one row per A-scan, in
// grid order: signal k at line k / scanspline, column k % scanspline), its
// header, one label per signal, optional start indices and its source path.
// A deferred scan reads its samples from its source when they are first
// needed; until then `data` is empty.
class sam_scan {
 public:
  array2d<std::int8_t> data;
  sam_header header;
  sam_labels labels;
  std::optional<std::vector<std::int32_t>> starts;
  std::string path;

  sam_scan();
  ~sam_scan();
  // Copies are deep and always loaded (a deferred source is read, not shared).
  sam_scan(const sam_scan& other);
  sam_scan& operator=(const sam_scan& other);
  sam_scan(sam_scan&& other) noexcept;
  sam_scan& operator=(sam_scan&& other) noexcept;

  // From arrays: the header must describe the matrix; without labels every
  // signal is unlabeled.
  static sam_scan from_arrays(array2d<std::int8_t> data, sam_header header,
                              std::optional<std::vector<std::int32_t>> starts, std::optional<sam_labels> labels);
  // Header, labels and starts now, the samples from `source` on first use.
  static sam_scan deferred(sam_header header, sam_labels labels, std::optional<std::vector<std::int32_t>> starts,
                           std::unique_ptr<sample_source> source);

  bool loaded() const { return !deferred_; }
  void ensure_loaded();

  // A scan for work away from this one while this one may change: header,
  // labels, starts and path are copied, the samples (their buffer, or the
  // deferred source) are shared, not copied.
  sam_scan snapshot() const;
  // The deferred source, or null once loaded.
  const sample_source* source() const { return deferred_.get(); }
  // The same, shared: a few rows are read from it without the scan (and
  // without loading it), and it stays valid should the scan be loaded or
  // replaced meanwhile.
  std::shared_ptr<const sample_source> shared_source() const { return deferred_; }
  // Takes over the samples a snapshot loaded from `source`, if this scan
  // still waits for that same source; otherwise nothing.
  void adopt_loaded_samples(const sam_scan& loaded_snapshot, const sample_source* source);
  // Number of signals, answered from the open dataset while deferred.
  std::size_t size() const;

  // Overwrites this scan with a deep copy of other (nothing when it is this).
  void assign(sam_scan& other);
  void set_labels(std::vector<std::int8_t> values, std::vector<std::string> names);

  // Time axis in ns; with an index and starts, shifted by that signal's start.
  std::vector<double> time(std::optional<std::int64_t> index) const;

  // Row of signal `index`, or of grid position (line, col); "scan index out
  // of range" when outside the matrix or grid. Does not load.
  std::size_t checked_signal_index(std::int64_t index) const;
  std::size_t checked_grid_index(std::int64_t line, std::int64_t col) const;

  // require_consistent over this scan's parts (the open source's shape while
  // deferred). The header is a live reference and the labels and starts
  // have setters without checks, so every operation asks for the parts it
  // relies on before it indexes.
  void require_consistent(scan_parts parts) const;

  // ---- spatial rearrangement (labels and starts travel with their signals)
  void rotate(std::int32_t degrees);
  sam_scan rotated(std::int32_t degrees);
  // 'x' reverses the columns, 'y' the lines (ASCII case ignored).
  void mirror(const std::string& orientation);
  sam_scan mirrored(const std::string& orientation);
  sam_scan rectangle_select(std::int64_t line_start, std::int64_t line_end, std::int64_t col_start,
                            std::int64_t col_end);

  // ---- time axis
  sam_scan time_range_select(double start_time, double end_time);
  // The same samples, but every sample keeps the time it was recorded at: a
  // scan with starts keeps its tzero and its starts move with the window
  // (the window is measured on the header's axis, from each signal's start);
  // so does a scan without starts when its new tzero would not be whole ns.
  sam_scan time_window(double start_time, double end_time);
  // The Z-gate, its start moved by `offset` samples (clamped to
  // the signal like the start itself).
  void zgate(double threshold, std::int64_t length, std::int64_t offset = 0);
  sam_scan zgated(double threshold, std::int64_t length, std::int64_t offset = 0);
  // The samples from start_ns to stop_ns after each signal's first sample
  // whose true magnitude reaches threshold x 127, with the Z-gate's starts
  // and tzero bookkeeping.
  void surface_gate(double start_ns, double stop_ns, double threshold);
  sam_scan surface_gated(double start_ns, double stop_ns, double threshold);
  void downsample(std::uint64_t factor, downsample_mode mode);
  sam_scan downsampled(std::uint64_t factor, downsample_mode mode);

  // ---- reductions (the scan is unchanged, apart from completing a load)
  // One value per signal on the (nlines, scanspline) grid: 'max', 'absmax' or 'power'.
  scan_image image(image_mode mode);
  // Time in ns of each signal's first crossing of threshold x 127, refined
  // linearly between samples, inside `window` when given; with
  // after_surface the window and the result are relative to the signal's
  // own first crossing. NaN where there is none.
  array2d<float> time_of_flight(double threshold, std::optional<ns_window> window, bool after_surface);
  // Depth in mm below the surface crossing: time of flight after the
  // surface x velocity / 2.
  array2d<float> depth(double velocity_m_s, double threshold, std::optional<ns_window> window);
  // Samples / 128 as float32.
  array2d<float> normalized_data();

  // ---- spectra of every signal at fs = samplerate * 1e6 Hz; the STFT's
  // time bins are shifted to the scan's time origin.
  stft_result compute_stft(std::size_t nperseg, std::size_t noverlap);
  welch_result psd(std::size_t nperseg, std::size_t noverlap);
  spectrogram_result power_spectrogram(std::size_t nperseg, std::size_t noverlap);

 private:
  // The transforms read this scan and write their result into `target`:
  // *this for the in-place forms, or a copy of everything but the matrix
  // for the copying forms, which so never duplicate samples they replace.
  sam_scan copy_without_samples() const;
  void rotate_into(std::int32_t degrees, sam_scan& target);
  void mirror_into(const std::string& orientation, sam_scan& target);
  struct gate_plan;
  void gate_into(const gate_plan& plan, sam_scan& target);
  // Times of flight x scale on the grid, checked as `function` ("tof", "depth").
  array2d<float> flight_image(const char* function, double threshold, std::optional<ns_window> window,
                              bool after_surface, double scale);
  void downsample_into(std::uint64_t factor, downsample_mode mode, sam_scan& target);
  // Rows, label values and starts gathered through one source-index list.
  void permute_signals_into(const std::vector<std::size_t>& source, std::int64_t new_lines, std::int64_t new_cols,
                            sam_scan& target) const;

  // Shared with snapshots, which may read it while this scan changes.
  std::shared_ptr<const sample_source> deferred_;
};

}  // namespace korvane
