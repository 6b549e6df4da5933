#include "io/file_paths.hpp"

#include <algorithm>

namespace korvane {

std::string lowercase_extension(std::string_view path) {
  const auto slash = path.find_last_of('/');
  std::string_view component = slash == std::string_view::npos ? path : path.substr(slash + 1);
  component = component.substr(0, component.find(':'));
  const auto dot = component.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(component.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return ext;
}

}  // namespace korvane
