#include "bindings/register.hpp"

namespace korvane::bindings {

void register_io(nanobind::module_&) {}

}  // namespace korvane::bindings
