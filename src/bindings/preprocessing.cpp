#include "bindings/register.hpp"

namespace korvane::bindings {

void register_preprocessing(nanobind::module_&) {}

}  // namespace korvane::bindings
