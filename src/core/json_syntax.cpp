/*
 * Checks, without building any values, whether a text is one JSON document in the form json.loads
 * accepts by default. One json_checker walks the text once with the cursor at_: each grammar
 * method advances it past what it matched and returns false at the first mismatch. value
 * dispatches on the next character and recurses through container for objects and arrays, passing
 * the nesting depth down.
 */
#include "core/json_syntax.hpp"

#include <cstddef>

namespace korvane {
namespace {

// json.loads recurses once per level; Python's default recursion limit is
// 1000 frames, some of them already in use by the caller.
constexpr std::size_t max_depth = 512;

class json_checker {
 public:
  explicit json_checker(std::string_view text) : text_(text) {}

  bool document() {
    skip_space();
    if (!value(0)) return false;
    skip_space();
    // Anything left after the value and trailing space fails the document, so "true x" is refused.
    return at_ == text_.size();
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;

  bool done() const { return at_ >= text_.size(); }
  // Past the end, peek yields '\0', which matches no rule, so every method fails cleanly at the
  // end of the text.
  char peek() const { return done() ? '\0' : text_[at_]; }

  void skip_space() {
    while (!done() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
  }

  bool literal(std::string_view word) {
    // substr clamps at the end, so a truncated word such as "tru" compares unequal instead of
    // reading past the text.
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool digits() {
    const std::size_t start = at_;
    while (!done() && peek() >= '0' && peek() <= '9') ++at_;
    return at_ > start;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?, or -Infinity
  bool number() {
    if (peek() == '-') {
      ++at_;
      // After a minus sign only "-Infinity" is accepted among the words; "-NaN" then fails as a
      // number.
      if (peek() == 'I') return literal("Infinity");
    }
    // A leading zero is taken alone: in "01" the number ends after the 0 and the stray 1 fails in
    // the caller.
    if (peek() == '0') ++at_;
    else if (!digits()) return false;
    if (peek() == '.') {
      ++at_;
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (peek() == '+' || peek() == '-') ++at_;
      if (!digits()) return false;
    }
    return true;
  }

  static bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

  bool escape() {
    const char c = peek();
    ++at_;
    if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't') return true;
    if (c != 'u') return false;
    for (int i = 0; i < 4; ++i, ++at_)
      if (!is_hex(peek())) return false;
    return true;
  }

  bool string() {
    ++at_;  // the opening quote
    while (!done()) {
      // Read as unsigned so that UTF-8 bytes of 0x80 and above are not taken for control
      // characters.
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      // Raw tabs and newlines count as control characters here and end the string with a failure.
      if (c < 0x20) return false;
      ++at_;
      if (c == '\\' && !escape()) return false;
    }
    // Text ended before the closing quote.
    return false;
  }

  // `close` ends the container; `member` reads one element.
  template <class Member>
  bool container(char close, Member member) {
    ++at_;  // the opening bracket
    skip_space();
    if (peek() == close) {
      ++at_;
      return true;
    }
    for (;;) {
      if (!member()) return false;
      skip_space();
      if (peek() == close) {
        ++at_;
        return true;
      }
      // After a comma the loop reads another member, which fails on the closing bracket, so "[1,]"
      // is refused.
      if (peek() != ',') return false;
      ++at_;
      skip_space();
    }
  }

  bool value(std::size_t depth) {
    switch (peek()) {
      case '{':
        // The outermost container is at depth 0, so 512 nested containers pass and the 513th is
        // refused.
        if (depth >= max_depth) return false;
        return container('}', [&] {
          if (peek() != '"' || !string()) return false;
          skip_space();
          if (peek() != ':') return false;
          ++at_;
          skip_space();
          return value(depth + 1);
        });
      case '[':
        if (depth >= max_depth) return false;
        return container(']', [&] { return value(depth + 1); });
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      case 'N':
        return literal("NaN");
      case 'I':
        return literal("Infinity");
      default:
        return number();
    }
  }
};

}  // namespace

bool is_json_document(std::string_view text) { return json_checker(text).document(); }

}  // namespace korvane
