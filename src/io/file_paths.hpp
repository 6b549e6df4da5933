#pragma once

#include <string>
#include <string_view>

namespace korvane {

// Lower-cased extension of the last path component: from its last dot, where
// a leading dot does not start an extension and the component ends at the
// first colon. Empty when there is none.
std::string lowercase_extension(std::string_view path);

}  // namespace korvane
