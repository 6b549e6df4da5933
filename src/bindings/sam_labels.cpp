#include "bindings/register.hpp"

namespace korvane::bindings {

void register_sam_labels(nanobind::module_&) {}

}  // namespace korvane::bindings
