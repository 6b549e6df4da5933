#include "bindings/register.hpp"

namespace korvane::bindings {

void register_utils(nanobind::module_&) {}

}  // namespace korvane::bindings
