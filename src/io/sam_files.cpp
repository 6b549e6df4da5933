#include "io/sam_files.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "base/refusal.hpp"
#include "io/file_error.hpp"
#include "io/file_paths.hpp"
#include "io/h5sam.hpp"
#include "io/h5samd.hpp"

namespace korvane {

namespace {

// A scan's parts as read from `path`, checked as arrays given directly are:
// a disagreement is the file's fault (a format failure) that is still the
// invalid argument the same arrays would be, its text first, then the file
// and the specifics.
template <class Build>
sam_scan checked_scan(const std::string& path, Build&& build) {
  try {
    sam_scan scan = build();
    require_consistent(scan.header, scan.size(), 0, scan.labels.size(), scan.starts,
                       scan_parts::labels | scan_parts::starts, path);
    return scan;
  } catch (const std::invalid_argument& e) {
    const auto* noted = dynamic_cast<const error_note*>(&e);
    throw file_error(file_failure::mismatch, 0, path,
                     noted ? std::string(e.what()) + " " + path + ": " + noted->note() : std::string(e.what()));
  }
}

}  // namespace

sam_scan load_scan(const std::string& path, bool deferred) {
  require_extension(path_role::scan_file, path);
  // A file whose header, labels or starts disagree with its signals is
  // refused on every load path, as the writers and the conversion refuse it.
  sam_scan scan = checked_scan(path, [&] {
    if (deferred) {
      h5sam_lazy_contents contents = read_h5sam_lazy(path);
      return sam_scan::deferred(std::move(contents.header), std::move(contents.labels), std::move(contents.starts),
                                std::move(contents.source));
    }
    h5sam_contents contents = read_h5sam(path);
    return sam_scan::from_arrays(std::move(contents.data), std::move(contents.header), std::move(contents.starts),
                                 std::move(contents.labels));
  });
  scan.path = path;
  return scan;
}

void save_scan(sam_scan& scan, const std::string& path) {
  scan.ensure_loaded();
  require_extension(path_role::scan_output, path);
  write_h5sam(path, scan.data, scan.header, scan.labels, scan.starts);
}

sam_dataset load_dataset(const std::string& path) {
  sam_dataset ds = sam_dataset::from_parts(read_h5samd(path));
  // The one check of a pool, which save, the outline reader and the
  // conversion apply too: a file that contradicts itself is not loaded.
  try {
    ds.require_consistent();
  } catch (const std::invalid_argument& e) {
    throw file_error(file_failure::format, 0, path, "read_h5samd(" + path + "): " + e.what());
  }
  return ds;
}

void save_dataset(const sam_dataset& ds, const std::string& path) {
  require_extension(path_role::dataset_file, path);
  ds.require_consistent();
  write_h5samd(path, ds);
}

}  // namespace korvane
