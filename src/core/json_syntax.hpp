#pragma once

#include <string_view>

namespace korvane {

// True when `text` is one JSON document as Python's json.loads reads it with
// its defaults: surrounding white space allowed, NaN, Infinity and -Infinity
// accepted, no control characters inside strings. Documents nested deeper
// than json.loads can follow without a RecursionError are refused.
bool is_json_document(std::string_view text);

}  // namespace korvane
