#pragma once

#include <nanobind/nanobind.h>

#include "core/sam_header.hpp"

namespace korvane::bindings {

// The header's extra map from and to Python (also used by the scan's file
// reader and writer): lists and dicts travel as compact JSON text.
extra_map extra_map_from_python(nanobind::handle extra);
nanobind::dict extra_map_to_python(const extra_map& extra);

// One extra value as the user gave it (a JSON text parsed back into its list
// or dict) and as it is stored (a JSON text as its str: the dict and JSON
// forms).
nanobind::object extra_to_python(const extra_value& value);
nanobind::object extra_to_python_raw(const extra_value& value);

// One field of a header as a Python value (int, float, bool or str).
nanobind::object header_field_value(const sam_header& h, const header_field& field);

}  // namespace korvane::bindings
