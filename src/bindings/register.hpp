#pragma once
// Registration entry points, one per class and submodule, called by the
// module entry in a fixed order (later signatures name earlier classes).

#include <nanobind/nanobind.h>

#include "bindings/integers.hpp"

namespace korvane::bindings {

void register_sam_header(nanobind::module_& m);
void register_sam_labels(nanobind::module_& m);
void register_sam_scan(nanobind::module_& m);
void register_sam_dataset(nanobind::module_& m);
void register_preprocessing(nanobind::module_& preprocessing);
void register_utils(nanobind::module_& utils);
void register_io(nanobind::module_& io);
// After every class and submodule: the public names and the Python-value
// protocols (repr, pickle, deepcopy) added to the registered classes.
void register_public_names(nanobind::module_& m);
void register_python_values(nanobind::module_& m);

}  // namespace korvane::bindings
