#pragma once

#include <nanobind/nanobind.h>

#include "core/sam_labels.hpp"

namespace korvane::bindings {

// A relabel mapping from Python (also used by the dataset's _relabel): int
// keys and targets keep their full width so the label set rejects values
// outside -128..127 instead of wrapping; anything but int or str is a bad cast.
relabel_mapping relabel_from_python(const nanobind::dict& mapping);

}  // namespace korvane::bindings
