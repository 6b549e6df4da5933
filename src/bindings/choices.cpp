// The closed sets of names the module's arguments take, for the Python
// package (the command line's choices, the xarray backend, docs): each is
// read from its table here, never copied.

#include <span>
#include <string_view>

#include "bindings/register.hpp"
#include "core/sam_scan.hpp"
#include "dsp/preprocess_strategy.hpp"
#include "io/file_paths.hpp"

namespace korvane::bindings {

namespace nb = nanobind;
namespace {

nb::tuple names_tuple(std::span<const std::string_view> names) {
  nb::list list;
  for (std::string_view name : names) list.append(nb::str(name.data(), name.size()));
  return nb::tuple(list);
}

}  // namespace

void register_choices(nb::module_& m) {
  nb::dict choices;
  choices["preprocess_strategy"] = names_tuple(preprocess_strategy_names);
  choices["normalize_mode"] = names_tuple(normalize_mode_names);
  choices["downsample_mode"] = names_tuple(downsample_mode_names);
  choices["image_mode"] = names_tuple(image_mode_names);
  choices["cscan_mode"] = names_tuple(cscan_mode_names);
  choices["file_kind"] = names_tuple(file_kinds.names);
  // A dict of tuples: the stub types it, and the package only reads it.
  m.attr("_choices") = choices;
}

}  // namespace korvane::bindings
