#pragma once
// The one rule by which korvane tells its files by their names, and the one
// message of each way a name can be wrong. Every reader, writer and the
// conversion check their paths here; the command line asks the same rule
// (through the binding) which kind of file it was given.

#include <string>
#include <string_view>

#include "base/name_table.hpp"

namespace korvane {

// The extension of a path: the part of the last path component from its last
// dot, where a leading dot does not start an extension ("." and ".." have
// none). Empty when there is none.

// The rule as is, case kept (.h5samd paths and the conversion's paths).
std::string_view exact_extension(std::string_view path);

// The rule on the component up to its first colon, in ASCII lower case
// (.h5sam loads and writes, which accept .H5SAM).
std::string lowercase_extension(std::string_view path);

// What a path is given for. A .h5sam path of a load or save may be in any
// case; .h5samd paths and the conversion's paths only in lower case.
enum class path_role {
  scan_file,          // SAMScan.from_file: "File format not supported: <path>"
  scan_output,        // SAMScan.to_h5sam: "Output path must end with .h5sam"
  h5sam_file,         // read_h5sam, write_h5sam and the row and outline readers:
                      // "Unsupported file extension for path: <path>"
  dataset_file,       // .h5samd load, save and readers: "Path must end with .h5samd"
  conversion_input,   // "Input path must be a .h5sam file: <path>"
  conversion_output,  // "Output path must end with .h5samd"
};

// invalid_argument "embedded null byte" (the words of Python's open()) for a
// path holding a NUL: the system would read it only up to the NUL, which names
// another file.
void require_whole_path(const std::string& path);

// invalid_argument with the role's message unless the path has its extension;
// a path holding a NUL is refused first, as require_whole_path does.
void require_extension(path_role role, const std::string& path);

// The two kinds of file, for a caller that takes either (the command line):
// a path a scan load accepts, or one a dataset load accepts.
enum class file_kind { h5sam, h5samd };
inline constexpr name_table<file_kind, 2> file_kinds{"kind",
                                                     {{{"h5sam", file_kind::h5sam}, {"h5samd", file_kind::h5samd}}}};

// The name of a kind in file_kinds.
constexpr std::string_view name_of(file_kind kind) {
  for (const auto& entry : file_kinds.entries)
    if (entry.value == kind) return entry.name;
  return {};
}

// The kind of file the path names; otherwise invalid_argument
// "<path>: not a .h5sam or .h5samd file" (or require_whole_path's).
file_kind kind_of_file(const std::string& path);

}  // namespace korvane
