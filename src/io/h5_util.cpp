#include "io/h5_util.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace korvane::h5 {

bool has_link(const H5::Group& location, const std::string& name) {
  return H5Lexists(location.getId(), name.c_str(), H5P_DEFAULT) > 0;
}

void start_library() {
  if (H5check_version(H5_VERS_MAJOR, H5_VERS_MINOR, H5_VERS_RELEASE) < 0 || H5open() < 0)
    throw H5::LibraryIException("start_library", "HDF5 library initialisation failed");
}

std::vector<hsize_t> dimensions(const H5::DataSet& dataset) {
  const H5::DataSpace space = dataset.getSpace();
  std::vector<hsize_t> dims(static_cast<std::size_t>(space.getSimpleExtentNdims()));
  if (!dims.empty()) space.getSimpleExtentDims(dims.data());
  return dims;
}

namespace {

std::vector<std::string> read_variable_strings(const H5::DataSet& dataset, std::size_t count) {
  H5::StrType memory_type(H5::PredType::C_S1, H5T_VARIABLE);
  memory_type.setCset(dataset.getStrType().getCset());
  std::vector<char*> pointers(count, nullptr);
  dataset.read(pointers.data(), memory_type);
  std::vector<std::string> texts;
  texts.reserve(count);
  for (char* p : pointers) {
    texts.emplace_back(p ? p : "");
    if (p) H5free_memory(p);
  }
  return texts;
}

std::vector<std::string> read_fixed_strings(const H5::DataSet& dataset, std::size_t count) {
  const H5::StrType file_type = dataset.getStrType();
  const std::size_t size = file_type.getSize();
  std::vector<char> buffer(count * size);
  if (count > 0) dataset.read(buffer.data(), file_type);
  std::vector<std::string> texts;
  texts.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string text(buffer.data() + i * size, size);
    text.erase(text.find_last_not_of('\0') + 1);
    texts.push_back(std::move(text));
  }
  return texts;
}

}  // namespace

std::vector<std::string> read_strings(const H5::DataSet& dataset) {
  if (dataset.getTypeClass() != H5T_STRING) throw std::runtime_error("expected a string dataset");
  const auto count = static_cast<std::size_t>(dataset.getSpace().getSimpleExtentNpoints());
  if (dataset.getStrType().isVariableStr()) return read_variable_strings(dataset, count);
  return read_fixed_strings(dataset, count);
}

void write_vector(H5::Group& location, const std::string& name, const void* values, std::size_t count,
                  const H5::PredType& type) {
  const hsize_t dims[1] = {count};
  H5::DataSpace space(1, dims);
  H5::DSetCreatPropList properties;
  if (count > 0) {
    const hsize_t chunk[1] = {std::min(count, max_vector_chunk)};
    properties.setChunk(1, chunk);
    properties.setDeflate(deflate_level);
  }
  H5::DataSet dataset = location.createDataSet(name, type, space, properties);
  if (count > 0) dataset.write(values, type);
}

void write_fixed_strings(H5::Group& location, const std::string& name, const std::vector<std::string>& texts,
                         std::size_t chunk) {
  std::size_t size = 1;
  for (const auto& t : texts) size = std::max(size, t.size());
  H5::StrType type(H5::PredType::C_S1, size);
  type.setStrpad(H5T_STR_NULLTERM);
  type.setCset(H5T_CSET_ASCII);
  const hsize_t dims[1] = {texts.size()};
  H5::DataSpace space(1, dims);
  H5::DSetCreatPropList properties;
  if (!texts.empty()) {
    const hsize_t chunk_dims[1] = {std::min(chunk, texts.size())};
    properties.setChunk(1, chunk_dims);
    properties.setDeflate(deflate_level);
  }
  H5::DataSet dataset = location.createDataSet(name, type, space, properties);
  if (texts.empty()) return;
  std::vector<char> buffer(texts.size() * size, '\0');
  for (std::size_t i = 0; i < texts.size(); ++i) std::memcpy(buffer.data() + i * size, texts[i].data(), texts[i].size());
  dataset.write(buffer.data(), type);
}

H5::DataSet create_matrix(H5::Group& location, const std::string& name, std::size_t rows, std::size_t cols,
                          std::size_t chunk_rows, const H5::PredType& type) {
  const hsize_t dims[2] = {rows, cols};
  H5::DataSpace space(2, dims);
  H5::DSetCreatPropList properties;
  const hsize_t chunk[2] = {chunk_rows, cols};
  properties.setChunk(2, chunk);
  properties.setDeflate(deflate_level);
  return location.createDataSet(name, type, space, properties);
}

}  // namespace korvane::h5
