#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace korvane {

// A list or dict kept as its compact JSON text. It is a kind of its own so
// that it reads back as the list or dict, while a text that merely looks
// like JSON ("[draft] needs review", "[1, 2]") stays a text.
struct json_text {
  std::string text;
  bool operator==(const json_text&) const = default;
};

// One extra metadata value: 0 integer, 1 double, 2 bool, 3 text, 4 JSON
// text (the index takes part in equality, so an integer 1 differs from a
// double 1.0 and the text "[1,2]" from the list [1, 2]).
using extra_value = std::variant<std::int64_t, double, bool, std::string, json_text>;

// Ordered by key; std::string compares bytes as unsigned, as the file and the
// hash expect.
using extra_map = std::map<std::string, extra_value>;

// Metadata of one acquisition. A passive record: nothing is validated here;
// consistency with a signal matrix is the scan's business. Every field is
// also a line of `header_fields` below, which everything that lists the
// fields walks (hash, files, dict form, Python properties and keywords,
// pickles, repr).
struct sam_header {
  std::int64_t scanspline = 0;
  std::int64_t nlines = 0;
  std::int64_t scanlen = 0;
  double samplerate = 0.0;
  std::int64_t tzero = 0;
  double resolution = 0.0;
  bool interpolated = false;
  bool quality = true;
  std::string mode;
  std::string transducer_in;
  std::string transducer_through;
  std::string cellid;
  std::int64_t downsample_factor = 1;
  extra_map extra;

  // Stable 64-bit hash of every field and extra entry; identical across
  // processes and platforms, so it can be stored.
  std::uint64_t stable_hash() const;

  // Sample times in ns from sample `start` to sample `end` inclusive; an end
  // before the start means "up to scanlen".
  std::vector<double> time_axis(std::int64_t start = 0, std::int64_t end = -1) const;

  // True when the grid (nlines x scanspline signals of scanlen samples)
  // is exactly a signal matrix of rows x cols.
  bool describes(std::size_t rows, std::size_t cols) const;

  // Field by field; doubles numerically (-0.0 equals 0.0, NaN nothing), an
  // extra value's alternative first (an integer 1 differs from a double 1.0).
  bool operator==(const sam_header&) const = default;
};

// Values no acquisition has, but a value in the wrong unit gives: a sample
// rate above 100,000 MHz (a rate in Hz) or a pixel above 100,000 um (a size
// in nm). Returns what to tell the user, or an empty text when the header
// looks plausible. Nothing is refused: the header stays a passive record.
std::string implausible_units(const sam_header& h);

// The type a field has as an attribute of a .h5sam header group.
enum class attribute_type { int64, float64, uint8_flag, utf8_text };

using header_member = std::variant<std::int64_t sam_header::*, double sam_header::*, bool sam_header::*,
                                   std::string sam_header::*>;

struct header_field {
  std::string_view name;  // in files, the dict form, Python attributes and keywords
  header_member member;
  attribute_type stored;
  std::string_view summary;  // the property's first sentence
  std::string_view doc;      // its meaning, for the class's attributes, the properties and keywords
  // Place in the file's attributes, the dict form and the Python properties
  // (the table's own order is the constructor's, the hash's and the pickle's).
  std::size_t listed;
  // The keyword constructor requires it; the others default to sam_header{}'s values.
  bool required;
};

// The header's fields, one line each, in constructor order. A new field: its
// member above, its line here (at the end, listed last), its tests.
inline constexpr std::array header_fields = {
    header_field{"scanspline", &sam_header::scanspline, attribute_type::int64,
                 "Scans per line (grid columns).",
                 "Scans per line, the grid's column count.", 0, true},
    header_field{"nlines", &sam_header::nlines, attribute_type::int64,
                 "Number of lines (grid rows).",
                 "Number of scan lines, the grid's row count.", 1, true},
    header_field{"scanlen", &sam_header::scanlen, attribute_type::int64,
                 "Samples per A-scan.",
                 "Samples per A-scan.", 3, true},
    header_field{"samplerate", &sam_header::samplerate, attribute_type::float64,
                 "Sampling rate in MHz.",
                 "Sampling rate in MHz.", 4, true},
    header_field{"tzero", &sam_header::tzero, attribute_type::int64,
                 "Time origin in ns.",
                 "Time origin in ns.", 5, true},
    header_field{"resolution", &sam_header::resolution, attribute_type::float64,
                 "Lateral resolution in um per pixel.",
                 "Lateral resolution in um per pixel.", 7, true},
    header_field{"interpolated", &sam_header::interpolated, attribute_type::uint8_flag,
                 "Whether the acquisition was interpolated.",
                 "Whether the acquisition was interpolated.", 2, false},
    header_field{"quality", &sam_header::quality, attribute_type::uint8_flag,
                 "Quality flag of the acquisition.",
                 "True for high acquisition quality, False for low.", 6, false},
    header_field{"mode", &sam_header::mode, attribute_type::utf8_text,
                 "Acquisition mode.",
                 "Scan mode: 'echo', 'through' or empty (not enforced).", 8, false},
    header_field{"transducer_in", &sam_header::transducer_in, attribute_type::utf8_text,
                 "Input transducer.",
                 "Description of the input transducer.", 9, false},
    header_field{"transducer_through", &sam_header::transducer_through, attribute_type::utf8_text,
                 "Through transducer.",
                 "Description of the through transducer.", 10, false},
    header_field{"cellid", &sam_header::cellid, attribute_type::utf8_text,
                 "Cell identifier.",
                 "Identifier of the scanned cell.", 11, false},
    header_field{"downsample_factor", &sam_header::downsample_factor, attribute_type::int64,
                 "Downsampling factor applied to the acquisition.",
                 "Factor by which the acquisition was downsampled.", 12, false},
};

// The member type of field I (std::int64_t, double, bool or std::string).
template <std::size_t I>
using header_field_type = std::remove_cvref_t<decltype(std::declval<sam_header&>().*
                                                         std::get<header_fields[I].member.index()>(
                                                             header_fields[I].member))>;

// Field I's member pointer with its type.
template <std::size_t I>
constexpr auto header_member_of() {
  return std::get<header_fields[I].member.index()>(header_fields[I].member);
}

// The table's indices in `listed` order.
inline constexpr std::array<std::size_t, header_fields.size()> header_fields_listed = [] {
  std::array<std::size_t, header_fields.size()> order{};
  for (std::size_t i = 0; i < header_fields.size(); ++i) order[header_fields[i].listed] = i;
  return order;
}();

namespace detail {

template <class T>
constexpr bool stored_as(attribute_type stored) {
  if constexpr (std::is_same_v<T, std::int64_t>) return stored == attribute_type::int64;
  else if constexpr (std::is_same_v<T, double>) return stored == attribute_type::float64;
  else if constexpr (std::is_same_v<T, bool>) return stored == attribute_type::uint8_flag;
  else return stored == attribute_type::utf8_text;
}

constexpr bool header_fields_agree() {
  std::array<bool, header_fields.size()> seen{};
  for (const header_field& field : header_fields) {
    if (field.listed >= header_fields.size() || seen[field.listed]) return false;
    seen[field.listed] = true;
    const bool typed = std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(std::declval<sam_header&>().*member)>;
          return stored_as<T>(field.stored);
        },
        field.member);
    if (!typed) return false;
    for (const header_field& other : header_fields)
      if (&other != &field && other.name == field.name) return false;
  }
  return true;
}

}  // namespace detail

static_assert(detail::header_fields_agree(),
              "header_fields: each name once, each `listed` place once, each attribute type fitting its member");

// True when `key` is the name of a header field: an extra entry under it
// shadows the field in the dict form and cannot be stored beside it in a
// file.
bool is_header_field(std::string_view key);

// The field named `name`, or nullptr.
const header_field* find_header_field(std::string_view name);

// The first extra key that is a field name, or nullptr: writers refuse such
// a header before they touch a file.
const std::string* extra_key_naming_a_field(const sam_header& header);

// An extra text from a source that does not say which texts are JSON (files
// and pickles from before the distinction, other tools' files): JSON when it
// begins with '[' or '{' and is a JSON document, a text otherwise, so that
// reading it back never fails.
extra_value unmarked_extra_text(std::string text);

}  // namespace korvane
