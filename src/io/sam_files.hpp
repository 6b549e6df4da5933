#pragma once
// The file doors of the domain objects: scans to and from .h5sam, datasets
// to and from .h5samd. The domain classes know no file format; everything
// that reads or writes them goes through here.

#include <string>

#include "core/sam_dataset.hpp"
#include "core/sam_scan.hpp"

namespace korvane {

// A .h5sam file (the extension compared in ASCII lower case). Deferred: the
// header, labels and starts now, the samples from the open file on first use.
sam_scan load_scan(const std::string& path, bool deferred);

// Completes a deferred load, then writes atomically: a failure leaves an
// existing file at `path` untouched. A scan whose parts disagree is refused
// before anything is written.
void save_scan(sam_scan& scan, const std::string& path);

// A .h5samd file; the unstored state is reset (pad 0, all rows for training).
sam_dataset load_dataset(const std::string& path);

// Atomically: a failure leaves an existing file at `path` untouched. A
// dataset whose parts disagree is refused before anything is written.
void save_dataset(const sam_dataset& dataset, const std::string& path);

}  // namespace korvane
