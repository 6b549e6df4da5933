#include "core/sam_header.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace korvane {
namespace {

constexpr std::uint64_t fnv_offset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t fnv_prime = 0x100000001b3ULL;

std::uint64_t fnv1a(const unsigned char* bytes, std::size_t count) {
  std::uint64_t h = fnv_offset;
  for (std::size_t i = 0; i < count; ++i) {
    h ^= bytes[i];
    h *= fnv_prime;
  }
  return h;
}

// Little-endian bytes, independent of the host's byte order.
std::uint64_t fnv_of_bits(std::uint64_t bits) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(bits >> (8 * i));
  return fnv1a(bytes, 8);
}

std::uint64_t fnv_of(std::int64_t v) { return fnv_of_bits(static_cast<std::uint64_t>(v)); }

std::uint64_t fnv_of(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return fnv_of_bits(bits);
}

std::uint64_t fnv_of(bool v) {
  const unsigned char byte = v ? 1 : 0;
  return fnv1a(&byte, 1);
}

std::uint64_t fnv_of(std::string_view s) {
  return fnv1a(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

std::uint64_t combine(std::uint64_t seed, std::uint64_t h) {
  return seed ^ (h + 0x9e3779b9ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

std::uint64_t sam_header::stable_hash() const {
  std::uint64_t seed = 0;
  seed = combine(seed, fnv_of(scanspline));
  seed = combine(seed, fnv_of(nlines));
  seed = combine(seed, fnv_of(scanlen));
  seed = combine(seed, fnv_of(samplerate));
  seed = combine(seed, fnv_of(tzero));
  seed = combine(seed, fnv_of(resolution));
  seed = combine(seed, fnv_of(interpolated));
  seed = combine(seed, fnv_of(quality));
  seed = combine(seed, fnv_of(std::string_view(mode)));
  seed = combine(seed, fnv_of(std::string_view(transducer_in)));
  seed = combine(seed, fnv_of(std::string_view(transducer_through)));
  seed = combine(seed, fnv_of(std::string_view(cellid)));
  seed = combine(seed, fnv_of(downsample_factor));
  for (const auto& [key, value] : extra) {
    seed = combine(seed, fnv_of(std::string_view(key)));
    seed = combine(seed, std::visit([](const auto& v) { return fnv_of(v); }, value));
  }
  return seed;
}

std::vector<double> sam_header::time_axis(std::int64_t start, std::int64_t end) const {
  if (end < start) end = scanlen;
  // end - start in wide arithmetic: extreme arguments must not overflow.
  const __int128 count = static_cast<__int128>(end) - static_cast<__int128>(start);
  if (count <= 0) return {};
  const double start_ns = static_cast<double>(start) * 1000.0 / samplerate;
  const double t0 = static_cast<double>(tzero) + start_ns;
  const double span = static_cast<double>(end) * 1000.0 / samplerate - start_ns;
  const auto n = static_cast<std::size_t>(count);
  std::vector<double> t(n);
  if (n == 1) {
    t[0] = t0;
    return t;
  }
  const double step = span * (1.0 / static_cast<double>(n - 1));
  for (std::size_t i = 0; i < n; ++i) t[i] = t0 + static_cast<double>(i) * step;
  return t;
}

bool operator==(const sam_header& a, const sam_header& b) {
  if (a.scanspline != b.scanspline || a.nlines != b.nlines || a.scanlen != b.scanlen || a.tzero != b.tzero ||
      a.downsample_factor != b.downsample_factor)
    return false;
  if (a.samplerate != b.samplerate || a.resolution != b.resolution) return false;
  if (a.interpolated != b.interpolated || a.quality != b.quality) return false;
  if (a.mode != b.mode || a.transducer_in != b.transducer_in || a.transducer_through != b.transducer_through ||
      a.cellid != b.cellid)
    return false;
  if (a.extra.size() != b.extra.size()) return false;
  for (auto ia = a.extra.begin(), ib = b.extra.begin(); ia != a.extra.end(); ++ia, ++ib) {
    // variant == compares the alternative first, then the values (doubles numerically).
    if (ia->first != ib->first || ia->second != ib->second) return false;
  }
  return true;
}

bool sam_header::describes(std::size_t rows, std::size_t cols) const {
  if (scanspline < 0 || nlines < 0 || scanlen < 0) return false;
  const auto grid = static_cast<unsigned __int128>(scanspline) * static_cast<unsigned __int128>(nlines);
  return grid == rows && static_cast<std::uint64_t>(scanlen) == cols;
}

bool is_header_field(const std::string& key) {
  static const std::array<std::string_view, 13> fields = {
      "scanspline", "nlines",  "interpolated",  "scanlen",       "samplerate",         "tzero",  "quality",
      "resolution", "mode",    "transducer_in", "transducer_through", "cellid", "downsample_factor"};
  return std::find(fields.begin(), fields.end(), key) != fields.end();
}

void require_storable_extra(const sam_header& header, const std::string& context) {
  for (const auto& entry : header.extra)
    if (is_header_field(entry.first))
      throw std::invalid_argument(context + ": the extra key '" + entry.first +
                                  "' is the name of a header field and cannot be stored beside it; rename the key.");
}

}  // namespace korvane
