#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace korvane {

// One extra metadata value: 0 integer, 1 double, 2 bool, 3 string (the index
// takes part in equality, so an integer 1 differs from a double 1.0).
using extra_value = std::variant<std::int64_t, double, bool, std::string>;

// Ordered by key; std::string compares bytes as unsigned, as the file and the
// hash expect.
using extra_map = std::map<std::string, extra_value>;

// Metadata of one acquisition. A passive record: nothing is validated here;
// consistency with a signal matrix is the scan's business.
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
};

bool operator==(const sam_header& a, const sam_header& b);

// True when `key` is the name of one of the thirteen fields: an extra entry
// under it shadows the field in the dict form and cannot be stored beside
// it in a file.
bool is_header_field(const std::string& key);

// invalid_argument naming the first extra key that is a field name, so that
// writers refuse it before they touch a file ("<context>: ...").
void require_storable_extra(const sam_header& header, const std::string& context);

}  // namespace korvane
