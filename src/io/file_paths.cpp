#include "io/file_paths.hpp"

#include <algorithm>

namespace korvane {
namespace {

std::string_view last_component(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view component_extension(std::string_view component) {
  if (component == "." || component == "..") return {};
  const auto dot = component.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return component.substr(dot);
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view exact_extension(std::string_view path) { return component_extension(last_component(path)); }

std::string lowercase_extension(std::string_view path) {
  const std::string_view component = last_component(path);
  std::string ext(component_extension(component.substr(0, component.find(':'))));
  std::transform(ext.begin(), ext.end(), ext.begin(), ascii_lower);
  return ext;
}

}  // namespace korvane
