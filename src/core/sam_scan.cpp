/*
 * Implements the lifetime and bookkeeping of sam_scan. Copies always end up loaded because a
 * deferred source is read in full, while moves leave the source object as an empty scan. Snapshots
 * share both the sample buffer and the source, and adopt_loaded_samples later hands a snapshot's
 * loaded samples back. The factories run the free require_consistent over the grid before storing
 * anything. Index checks and the time axis are also defined here.
 */
#include "core/sam_scan.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "base/refusal.hpp"


namespace korvane {
namespace {

constexpr const char* mismatch_message = "Data mismatch with header.";
constexpr const char* index_message = "scan index out of range";

}  // namespace

sam_scan::sam_scan() = default;
sam_scan::~sam_scan() = default;

// A deferred source is read in full in the initializer and deferred_ is not copied, so the copy is
// loaded. If read_all throws, no copy is made.
sam_scan::sam_scan(const sam_scan& other)
    : data(other.deferred_ ? other.deferred_->read_all() : other.data),
      header(other.header),
      labels(other.labels),
      starts(other.starts),
      path(other.path) {}

sam_scan& sam_scan::operator=(const sam_scan& other) {
  // The full copy is built before anything is assigned, so a failing read leaves *this unchanged.
  if (this != &other) *this = sam_scan(other);
  return *this;
}

// The source object is reset member by member to an empty, loaded scan. Its deferred_ moves away
// with the rest.
sam_scan::sam_scan(sam_scan&& other) noexcept
    : data(std::move(other.data)),
      header(std::move(other.header)),
      labels(std::move(other.labels)),
      starts(std::exchange(other.starts, std::nullopt)),
      path(std::move(other.path)),
      deferred_(std::move(other.deferred_)) {
  other.header = sam_header();
  other.labels = sam_labels();
  other.path.clear();
}

sam_scan& sam_scan::operator=(sam_scan&& other) noexcept {
  if (this == &other) return *this;
  data = std::move(other.data);
  header = std::exchange(other.header, sam_header());
  labels = std::exchange(other.labels, sam_labels());
  starts = std::exchange(other.starts, std::nullopt);
  path = std::exchange(other.path, std::string());
  deferred_ = std::move(other.deferred_);
  return *this;
}

// Neither the matrix nor deferred_ is carried over, so the result is loaded with an empty matrix
// until its caller fills data.
sam_scan sam_scan::copy_without_samples() const {
  sam_scan copy;
  copy.header = header;
  copy.labels = labels;
  copy.starts = starts;
  copy.path = path;
  return copy;
}

void require_consistent(const sam_header& header, std::size_t rows, std::size_t cols, std::size_t labels,
                        const std::optional<std::vector<std::int32_t>>& starts, scan_parts parts,
                        const std::string& subject) {
  // Tests whether the bit of `part` is set in the requested mask.
  const auto wanted = [&](scan_parts part) { return (static_cast<unsigned>(parts) & static_cast<unsigned>(part)) != 0; };
  if (wanted(scan_parts::grid) && !header.describes(rows, cols))
    refuse(subject.empty() ? std::string(mismatch_message) : subject + ": data mismatch with header.",
           "The data has shape " + shape_text(static_cast<std::int64_t>(rows), static_cast<std::int64_t>(cols)) +
               "; the header describes nlines * scanspline = " + std::to_string(header.nlines) + " * " +
               std::to_string(header.scanspline) + " signals of scanlen = " + std::to_string(header.scanlen) +
               " samples.");
  const std::string who = subject.empty() ? "The scan" : subject;
  // Compares one per-signal count against the matrix rows. With 6 rows and 4 labels it throws "The
  // scan has 4 labels for 6 signals."
  const auto per_signal = [&](std::size_t count, const char* what) {
    if (count != rows)
      throw std::invalid_argument(who + " has " + std::to_string(count) + " " + what + " for " + std::to_string(rows) +
                                  " signals.");
  };
  if (wanted(scan_parts::labels)) per_signal(labels, "labels");
  // Absent starts pass; only a present list is counted.
  if (wanted(scan_parts::starts) && starts) per_signal(starts->size(), "starts");
}

void sam_scan::require_consistent(scan_parts parts) const {
  // While deferred, data is empty, so the column count comes from the open source.
  korvane::require_consistent(header, size(), deferred_ ? deferred_->cols() : data.cols(), labels.size(), starts,
                              parts);
}

sam_scan sam_scan::from_arrays(array2d<std::int8_t> data, sam_header header,
                               std::optional<std::vector<std::int32_t>> starts, std::optional<sam_labels> labels) {
  // Only the grid is tested here; the label count passed is a placeholder and is not checked.
  korvane::require_consistent(header, data.rows(), data.cols(), 0, std::nullopt, scan_parts::grid);
  sam_scan scan;
  // Without labels, every row gets -1. create_unlabeled throws for zero rows.
  scan.labels = labels ? std::move(*labels) : sam_labels::create_unlabeled(data.rows());
  scan.data = std::move(data);
  scan.header = std::move(header);
  scan.starts = std::move(starts);
  return scan;
}

sam_scan sam_scan::deferred(sam_header header, sam_labels labels, std::optional<std::vector<std::int32_t>> starts,
                            std::unique_ptr<sample_source> source) {
  // The stored dataset must be what the header describes, as for an eager load.
  korvane::require_consistent(header, source->rows(), source->cols(), 0, std::nullopt, scan_parts::grid);
  sam_scan scan;
  scan.header = std::move(header);
  scan.labels = std::move(labels);
  scan.starts = std::move(starts);
  scan.deferred_ = std::move(source);
  return scan;
}

void sam_scan::ensure_loaded() {
  if (!deferred_) return;
  // deferred_ is reset only after the read succeeds.
  data = deferred_->read_all();  // a failure leaves the scan deferred
  deferred_.reset();
}

sam_scan sam_scan::snapshot() const {
  sam_scan copy = copy_without_samples();
  copy.data = array2d<std::int8_t>::sharing(data);
  // Copying the shared_ptr lets the snapshot load from the same source independently of this scan.
  copy.deferred_ = deferred_;
  return copy;
}

void sam_scan::adopt_loaded_samples(const sam_scan& loaded_snapshot, const sample_source* source) {
  // Does nothing unless this scan still waits on exactly `source` and the snapshot has finished
  // loading. For example, a scan that has already loaded or replaced its source is left untouched.
  if (!deferred_ || deferred_.get() != source || !loaded_snapshot.loaded()) return;
  data = array2d<std::int8_t>::sharing(loaded_snapshot.data);
  deferred_.reset();
}

std::size_t sam_scan::size() const { return deferred_ ? deferred_->rows() : data.rows(); }

void sam_scan::assign(sam_scan& other) {
  if (&other == this) return;
  // Loading `other` first means its samples are read once and kept there, instead of the copy
  // constructor reading the source just for the copy.
  other.ensure_loaded();
  *this = sam_scan(other);
}

void sam_scan::set_labels(std::vector<std::int8_t> values, std::vector<std::string> names) {
  const bool names_given = !names.empty();
  // Built first so that empty values throw before the scan is touched. The scan is then loaded
  // because data.rows() is empty while deferred.
  sam_labels candidate(values, std::move(names));
  ensure_loaded();
  if (candidate.size() != data.rows())
    throw std::invalid_argument("Length of labels must match the number of scans (nlines * cols).");
  // The highest value plus one, clamped at zero. A maximum of 2 needs 3 names, and all -1 needs
  // none. This is checked only when names were passed.
  const int required_names = std::max(0, static_cast<int>(candidate.max_label()) + 1);
  if (names_given && candidate.label_names().size() < static_cast<std::size_t>(required_names))
    throw std::invalid_argument("Length of label_names must be greater than the maximum label index.");
  // Runs before assignment, so a failure keeps the old labels.
  candidate.verify_integrity();
  labels = std::move(candidate);
}

std::vector<double> sam_scan::time(std::optional<std::int64_t> index) const {
  // Without an index or starts, the axis covers samples 0 to scanlen unshifted. A start of 0 or
  // below is treated the same way.
  if (!index || !starts) return header.time_axis(0, header.scanlen);
  if (*index < 0 || static_cast<std::uint64_t>(*index) >= starts->size()) throw std::out_of_range(index_message);
  const std::int64_t start = (*starts)[static_cast<std::size_t>(*index)];
  if (start <= 0) return header.time_axis(0, header.scanlen);
  std::int64_t end = 0;
  // The end is start + scanlen, and a sum that overflows int64 throws instead of wrapping.
  if (__builtin_add_overflow(start, header.scanlen, &end)) throw std::overflow_error("time: start + scanlen overflows");
  return header.time_axis(start, end);
}

std::size_t sam_scan::checked_signal_index(std::int64_t index) const {
  if (index < 0 || static_cast<std::uint64_t>(index) >= size()) throw std::out_of_range(index_message);
  return static_cast<std::size_t>(index);
}

std::size_t sam_scan::checked_grid_index(std::int64_t line, std::int64_t col) const {
  // First checks against the header grid, then against the stored rows.
  if (line < 0 || col < 0 || line >= header.nlines || col >= header.scanspline) throw std::out_of_range(index_message);
  // The header may have been replaced since the matrix was built: the
  // position must also lie inside the stored rows.
  const auto row = static_cast<unsigned __int128>(line) * static_cast<unsigned __int128>(header.scanspline) +
                   static_cast<unsigned __int128>(col);
  if (row >= size()) throw std::out_of_range(index_message);
  return static_cast<std::size_t>(row);
}

}  // namespace korvane
