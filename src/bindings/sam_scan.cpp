#include "bindings/register.hpp"

namespace korvane::bindings {

void register_sam_scan(nanobind::module_&) {}

}  // namespace korvane::bindings
