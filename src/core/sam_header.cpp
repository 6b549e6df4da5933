/*
 * Computes derived facts about a sam_header: a stable hash, the sample-time axis, a grid-size
 * check, unit warnings, field lookup in header_fields and the typing of unmarked extra texts. The
 * hash runs each value's bytes (numbers as eight little-endian bytes, bools as one byte, texts as
 * their bytes) through 64-bit FNV-1a. It then folds the per-value hashes into one seed, fields in
 * header_fields order and then extra entries in key order, so changing either order changes every
 * stored hash. No function here modifies a header.
 */
#include "core/sam_header.hpp"

#include "core/json_syntax.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace korvane {
namespace {

constexpr std::uint64_t fnv_offset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t fnv_prime = 0x100000001b3ULL;

// Each byte is XORed into the state and the state multiplied by the prime; an empty input returns
// the offset basis unchanged.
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
  // The bit pattern is hashed, so -0.0 and 0.0 hash differently although operator== calls them
  // equal, and NaNs hash by their payload.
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

// A JSON text hashes as its text: the kind is not hashed, so hashes stored
// before JSON texts were a kind of their own stay valid.
std::uint64_t fnv_of(const json_text& v) { return fnv_of(std::string_view(v.text)); }

// The new hash is added to shifted copies of the seed before the XOR, so the result depends on
// order: swapping two values changes it.
std::uint64_t combine(std::uint64_t seed, std::uint64_t h) {
  return seed ^ (h + 0x9e3779b9ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

std::uint64_t sam_header::stable_hash() const {
  std::uint64_t seed = 0;
  for (const header_field& field : header_fields)
    seed = combine(seed, std::visit([this](auto member) { return fnv_of(this->*member); }, field.member));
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
  // Worked through: samplerate 100 MHz, start 0, end 4 gives start_ns 0, span 4*1000/100 = 40 ns,
  // n 4 and step 40/3, so t is tzero + 0, 13.33, 26.67, 40.
  const double span = static_cast<double>(end) * 1000.0 / samplerate - start_ns;
  const auto n = static_cast<std::size_t>(count);
  std::vector<double> t(n);
  // A single sample has no step; this branch also avoids dividing by n - 1 = 0.
  if (n == 1) {
    t[0] = t0;
    return t;
  }
  const double step = span * (1.0 / static_cast<double>(n - 1));
  for (std::size_t i = 0; i < n; ++i) t[i] = t0 + static_cast<double>(i) * step;
  return t;
}

namespace {
constexpr double most_plausible_samplerate_mhz = 1e5;
constexpr double most_plausible_resolution_um = 1e5;

std::string shortest_text(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}
}  // namespace

std::string implausible_units(const sam_header& h) {
  // Each check adds its own sentence, joined by "; " when both fire; NaN fails isfinite and is
  // never reported. For samplerate 2.5e8 the text reads: samplerate 2.5e+08 looks like Hz:
  // samplerate is in MHz (2.5e+08 Hz would be 250).
  std::string message;
  // Infinities are not a unit's doing; the operations that need a finite value refuse them.
  if (std::isfinite(h.samplerate) && h.samplerate > most_plausible_samplerate_mhz)
    message = "samplerate " + shortest_text(h.samplerate) + " looks like Hz: samplerate is in MHz (" +
              shortest_text(h.samplerate) + " Hz would be " + shortest_text(h.samplerate * 1e-6) + ")";
  if (std::isfinite(h.resolution) && h.resolution > most_plausible_resolution_um)
    message += std::string(message.empty() ? "" : "; ") + "resolution " + shortest_text(h.resolution) +
               " looks like nm: resolution is in um per pixel (" + shortest_text(h.resolution) + " nm would be " +
               shortest_text(h.resolution * 1e-3) + ")";
  return message;
}

bool sam_header::describes(std::size_t rows, std::size_t cols) const {
  if (scanspline < 0 || nlines < 0 || scanlen < 0) return false;
  // The product is taken in 128 bits, so two large int64 sizes cannot wrap to a small number that
  // happens to equal rows. Example: scanspline 3, nlines 2, scanlen 100 describes exactly a 6 x
  // 100 matrix.
  const auto grid = static_cast<unsigned __int128>(scanspline) * static_cast<unsigned __int128>(nlines);
  return grid == rows && static_cast<std::uint64_t>(scanlen) == cols;
}

const header_field* find_header_field(std::string_view name) {
  const auto* found = std::find_if(header_fields.begin(), header_fields.end(),
                                   [name](const header_field& field) { return field.name == name; });
  return found == header_fields.end() ? nullptr : found;
}

bool is_header_field(std::string_view key) { return find_header_field(key) != nullptr; }

const std::string* extra_key_naming_a_field(const sam_header& header) {
  for (const auto& entry : header.extra)
    if (is_header_field(entry.first)) return &entry.first;
  return nullptr;
}

extra_value unmarked_extra_text(std::string text) {
  // The first-character test skips the full parse for most texts; an empty text stays a text, and
  // so does '[draft] needs review', which fails is_json_document.
  const bool looks_like_json = !text.empty() && (text.front() == '[' || text.front() == '{');
  if (looks_like_json && is_json_document(text)) return json_text{std::move(text)};
  return text;
}

}  // namespace korvane
