/*
 * Checks paths against per-role extension rules and sorts a path into a .h5sam or .h5samd file.
 * The extension comes from the part after the last '/', and lowercase_extension also cuts that
 * part at its first colon and lowercases it. rule_of gives each role its extension, whether case
 * matters and its message. require_extension refuses a NUL first, then reports the role's message,
 * with scan_file going through refuse with an extra note.
 */
#include "io/file_paths.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "base/refusal.hpp"

namespace korvane {
namespace {

std::string_view last_component(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view component_extension(std::string_view component) {
  if (component == "." || component == "..") return {};
  const auto dot = component.find_last_of('.');
  // A dot at position 0 starts no extension, so the component ".h5sam" has none, while "b.H5SAM"
  // gives ".H5SAM".
  if (dot == std::string_view::npos || dot == 0) return {};
  return component.substr(dot);
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr std::string_view h5sam = ".h5sam";
constexpr std::string_view h5samd = ".h5samd";

struct extension_rule {
  std::string_view extension;
  bool any_case;
  std::string_view message;
  bool path_follows;  // the message ends with the path
};

constexpr extension_rule rule_of(path_role role) {
  switch (role) {
    case path_role::scan_file: return {h5sam, true, "File format not supported: ", true};
    case path_role::scan_output: return {h5sam, true, "Output path must end with .h5sam", false};
    case path_role::h5sam_file: return {h5sam, true, "Unsupported file extension for path: ", true};
    case path_role::dataset_file: return {h5samd, false, "Path must end with .h5samd", false};
    case path_role::conversion_input: return {h5sam, false, "Input path must be a .h5sam file: ", true};
    case path_role::conversion_output: return {h5samd, false, "Output path must end with .h5samd", false};
  }
  // Reached only for a role value outside the listed enumerators, giving an empty extension that
  // no path with an extension matches.
  return {};
}

// A scan is read from a .h5sam file; a pool's file is a different door.
std::string scan_file_note(const std::string& path) {
  std::string note = "SAMScan.from_file reads a .h5sam file (the extension in any case)";
  // Compared in lower case, so "x.H5SAMD" also gets the pointer to the dataset loader.
  if (lowercase_extension(path) == h5samd) return note + "; open a .h5samd dataset with SAMDataset.load.";
  return note + ".";
}

bool has_extension(const extension_rule& rule, const std::string& path) {
  return rule.any_case ? lowercase_extension(path) == rule.extension : exact_extension(path) == rule.extension;
}

}  // namespace

std::string_view exact_extension(std::string_view path) { return component_extension(last_component(path)); }

std::string lowercase_extension(std::string_view path) {
  const std::string_view component = last_component(path);
  // For "x.H5SAM:grp" the cut gives "x.H5SAM" and then ".h5sam", whereas exact_extension would
  // return ".h5sam:grp".
  std::string ext(component_extension(component.substr(0, component.find(':'))));
  std::transform(ext.begin(), ext.end(), ext.begin(), ascii_lower);
  return ext;
}

void require_whole_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
}

void require_extension(path_role role, const std::string& path) {
  require_whole_path(path);
  const extension_rule rule = rule_of(role);
  if (has_extension(rule, path)) return;
  const std::string message = std::string(rule.message) + (rule.path_follows ? path : std::string());
  if (role == path_role::scan_file) refuse(message, scan_file_note(path));
  throw std::invalid_argument(message);
}

file_kind kind_of_file(const std::string& path) {
  require_whole_path(path);
  // The whole extension is compared, so ".h5samd" never passes the .h5sam test. The dataset test
  // keeps case, so "x.H5SAMD" falls through to the throw.
  if (has_extension(rule_of(path_role::scan_file), path)) return file_kind::h5sam;
  if (has_extension(rule_of(path_role::dataset_file), path)) return file_kind::h5samd;
  throw std::invalid_argument(path + ": not a .h5sam or .h5samd file");
}

}  // namespace korvane
