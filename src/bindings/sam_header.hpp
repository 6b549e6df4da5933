#pragma once

#include <nanobind/nanobind.h>

#include "core/sam_header.hpp"

namespace korvane::bindings {

// The header's extra map from and to Python (also used by the scan's file
// reader and writer): lists and dicts travel as compact JSON text.
extra_map extra_map_from_python(nanobind::handle extra);
nanobind::dict extra_map_to_python(const extra_map& extra);

// One field of a header as a Python value (int, float, bool or str).
nanobind::object header_field_value(const sam_header& h, const header_field& field);

}  // namespace korvane::bindings
