// What the tests ask the library, kept out of the modules users work with.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>

#include <optional>

#include "bindings/register.hpp"
#include "bindings/release.hpp"
#include "core/sam_scan.hpp"
#include "io/h5_context.hpp"
#include "io/h5sam.hpp"

namespace nb = nanobind;

namespace korvane::bindings {

// Puts the hooks under a separate _testing submodule of m, so the module users work with gains
// only that one attribute.
void register_testing(nb::module_& m) {
  nb::module_ testing = m.def_submodule("_testing", "Test hooks: what the library holds after a call.");
  // Both counters run their query inside released and return the bare number, so a test can read
  // one before and one after a call and compare the two.
  testing.def("open_object_count", [] { return released([] { return hdf5_open_objects(); }); },
              "Number of HDF5 objects open in this process: files, groups, datasets and attributes.");
  testing.def("open_identifier_count", [] { return released([] { return hdf5_open_identifiers(); }); },
              "Number of HDF5 identifiers this process holds, of every kind: files, groups, datasets, "
              "attributes, datatypes, dataspaces and property lists.");
  testing.def(
      "deferred_blocks_read",
      [](const sam_scan& scan) -> std::optional<std::size_t> {
        // Only a source whose dynamic type is h5sam_source carries a block counter; any other
        // source, or a null one, fails the cast and the hook returns None.
        const auto* source = dynamic_cast<const h5sam_source*>(scan.source());
        if (!source) return std::nullopt;
        return source->blocks_read();
      },
      "Blocks of rows a deferred scan's file handle inflated so far; None once the scan is loaded.");
}

}  // namespace korvane::bindings
