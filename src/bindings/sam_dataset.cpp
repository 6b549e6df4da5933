#include "bindings/register.hpp"

namespace korvane::bindings {

void register_sam_dataset(nanobind::module_&) {}

}  // namespace korvane::bindings
