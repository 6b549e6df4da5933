/*
 * Builds the detail texts of refused arguments, each naming the argument and its given value and
 * ending with what is allowed. Text values are single-quoted by a local helper, and integers are
 * written as name=value. The choice_list overload forwards to the span overload, so both share one
 * formatting loop. range_details returns an empty string when the range is valid, so an empty
 * result means there is nothing to refuse.
 */
#include "base/refusal.hpp"

namespace korvane {
namespace {

// Built by appending: GCC 12 warns (-Wrestrict, wrongly) about "'" + text.
std::string quoted(std::string_view text) {
  std::string out(1, '\'');
  out.append(text);
  out.push_back('\'');
  return out;
}

std::string named(std::string_view name, std::int64_t value) { return std::string(name) + "=" + std::to_string(value); }

}  // namespace

std::string choice_details(std::string_view argument, std::string_view given, choice_list allowed) {
  return choice_details(argument, given, std::span<const std::string_view>(allowed.begin(), allowed.size()));
}

std::string choice_details(std::string_view argument, std::string_view given,
                           std::span<const std::string_view> allowed) {
  std::string text = std::string(argument) + "=" + quoted(given) + " is not one of ";
  bool first = true;
  for (std::string_view choice : allowed) {
    // A separator goes before every choice but the first: {"max", "absmax"} gives "'max',
    // 'absmax'".
    text.append(first ? "" : ", ").append(quoted(choice));
    first = false;
  }
  return text + ".";
}

std::string range_details(std::string_view start_name, std::int64_t start, std::string_view end_name,
                          std::int64_t end, std::string_view limit_name, std::int64_t limit) {
  std::string problem;
  // The order of the tests decides the wording: start=-5, end=-5 is reported as empty rather than
  // outside, and start=50, end=10 as reversed even when limit is 5.
  if (start > end) {
    problem = "the range is reversed";
  } else if (start == end) {
    problem = "the range is empty";
  } else if (start < 0 || end > limit) {
    problem = "the range reaches outside the " + std::to_string(limit) + " available";
  } else {
    return {};
  }
  return named(start_name, start) + ", " + named(end_name, end) + ": " + problem + "; allowed: 0 <= " +
         std::string(start_name) + " < " + std::string(end_name) + " <= " + named(limit_name, limit) + ".";
}

std::string bound_details(std::string_view argument, std::int64_t given, std::int64_t lowest,
                          std::string_view limit_name, std::int64_t limit) {
  // Assumes that given lies outside lowest..limit, because any value not below lowest is described
  // as larger than the limit.
  const std::string problem =
      given < lowest ? " is smaller than " + std::to_string(lowest) : " is larger than " + named(limit_name, limit);
  return named(argument, given) + problem + "; allowed: " + std::to_string(lowest) + " <= " + std::string(argument) +
         " <= " + std::to_string(limit) + ".";
}

std::string shape_text(std::int64_t rows, std::int64_t cols) {
  std::string out(1, '(');
  out.append(std::to_string(rows)).append(", ").append(std::to_string(cols)).push_back(')');
  return out;
}

}  // namespace korvane
