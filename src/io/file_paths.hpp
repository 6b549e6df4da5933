#pragma once

#include <string>
#include <string_view>

namespace korvane {

// Both file formats name their files by extension, taken by one rule: the
// part of the last path component from its last dot, where a leading dot
// does not start an extension ("." and ".." have none). Empty when there is
// none.

// The rule as is, case kept (.h5samd paths and the conversion's inputs).
std::string_view exact_extension(std::string_view path);

// The rule on the component up to its first colon, in ASCII lower case
// (.h5sam loads and writes, which accept .H5SAM).
std::string lowercase_extension(std::string_view path);

}  // namespace korvane
