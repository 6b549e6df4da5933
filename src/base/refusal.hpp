#pragma once
// How korvane refuses an argument: every refusal names the argument, the
// value given and what is allowed, one function per kind of rule (a choice
// among names, a range of indices, a bound on a length, a shape). Where a
// message is fixed word for word, it stays the error's text and the
// specifics travel beside it as a note, which the Python layer attaches to
// the exception (tracebacks print it under the message).

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace korvane {

// The note part, shared by every noted error kind.
class error_note {
 public:
  explicit error_note(std::string note) : note_(std::move(note)) {}
  const std::string& note() const noexcept { return note_; }

 private:
  std::string note_;
};

// A standard error kind (std::invalid_argument, std::out_of_range, ...)
// carrying a note.
template <class Error>
class noted_error : public Error, public error_note {
 public:
  noted_error(const std::string& message, std::string note) : Error(message), error_note(std::move(note)) {}
};

// Throws Error(message) with the details as its note; with an empty
// message the details are the message.
template <class Error = std::invalid_argument>
[[noreturn]] void refuse(const std::string& message, std::string details) {
  if (message.empty()) throw Error(details);
  throw noted_error<Error>(message, std::move(details));
}

using choice_list = std::initializer_list<std::string_view>;

// "mode='rms' is not one of 'max', 'absmax', 'power'."
std::string choice_details(std::string_view argument, std::string_view given, choice_list allowed);
std::string choice_details(std::string_view argument, std::string_view given,
                           std::span<const std::string_view> allowed);

// The index range [start, end) of `limit` items, told apart: reversed,
// empty, or reaching outside 0 .. limit. Empty when the range is valid.
// "line_start=50, line_end=10: the range is reversed; allowed:
// 0 <= line_start < line_end <= nlines=200."
std::string range_details(std::string_view start_name, std::int64_t start, std::string_view end_name,
                          std::int64_t end, std::string_view limit_name, std::int64_t limit);

// An integer with a lowest value and a limit named after what sets it:
// "length=1200 is larger than scanlen=1000; allowed: 1 <= length <= 1000."
std::string bound_details(std::string_view argument, std::int64_t given, std::int64_t lowest,
                          std::string_view limit_name, std::int64_t limit);

// "(6, 100)".
std::string shape_text(std::int64_t rows, std::int64_t cols);

}  // namespace korvane
