#pragma once
// A closed set of names an argument takes (a mode, a kind), written once:
// the table parses a name into its value and refuses anything else with
// the choices in the error's note, and its `names` are what signatures,
// docstrings, the command line and the Python package offer.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/refusal.hpp"

namespace korvane {

template <class Value>
struct named_value {
  std::string_view name;
  Value value;
};

template <class Value, std::size_t N>
struct name_table {
  std::string_view argument;  // the parameter that takes the names, for refusals
  std::array<named_value<Value>, N> entries;
  // The names in table order (derived).
  std::array<std::string_view, N> names = [](const auto& rows) {
    std::array<std::string_view, N> list{};
    for (std::size_t i = 0; i < N; ++i) list[i] = rows[i].name;
    return list;
  }(entries);

  // The entry named `given` exactly (case-sensitive), or nullptr.
  constexpr const Value* find(std::string_view given) const {
    for (const named_value<Value>& entry : entries)
      if (entry.name == given) return &entry.value;
    return nullptr;
  }

  // The value named `given`; anything else is invalid_argument with the
  // text `message(given, names)` and "mode='x' is not one of ..." as its note.
  template <class Message>
  Value parse(std::string_view given, Message message) const {
    if (const Value* found = find(given)) return *found;
    refuse(message(given, names), choice_details(argument, given, names));
  }
};

// "'a', 'b' or 'c'" (with `last` " or" or ", or").
template <std::size_t N>
std::string spoken_choices(const std::array<std::string_view, N>& names, std::string_view last = " or ") {
  std::string text;
  for (std::size_t i = 0; i < N; ++i)
    text.append(i == 0 ? "" : i + 1 < N ? ", " : last).append("'").append(names[i]).append("'");
  return text;
}

}  // namespace korvane
