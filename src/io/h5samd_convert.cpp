#include "io/h5samd_convert.hpp"

#include <H5Cpp.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/pooling.hpp"
#include "io/atomic_file.hpp"
#include "io/file_paths.hpp"
#include "io/h5_chunks.hpp"
#include "io/h5_context.hpp"
#include "io/h5_util.hpp"
#include "io/h5sam.hpp"
#include "io/h5samd_layout.hpp"

namespace korvane {
namespace {

constexpr const char* function_name = "convert_h5sam_to_h5samd";
// Rows are converted and written in blocks of whole chunks of about this size.
constexpr std::size_t block_bytes = std::size_t{16} << 20;
// Each input's samples are read in blocks of whole chunks of about this size,
// so that memory does not grow with the size of the inputs.
constexpr std::size_t input_block_bytes = std::size_t{8} << 20;

// The first pass reads each input's header, labels and matrix shape, not
// its samples.
pool_plan first_pass(const std::vector<std::string>& inputs, std::optional<bool> unsupervised) {
  std::vector<cube_summary> cubes;
  cubes.reserve(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const h5sam_lazy_contents contents = read_h5sam_metadata(inputs[i]);
    cubes.push_back(summarize_cube(contents.header, contents.source->rows(), contents.source->cols(), contents.labels,
                                   cube_name(i) + " (" + inputs[i] + ")"));
  }
  return plan_pool(cubes, unsupervised, label_merge::always);
}

// ------------------------------------------------------------ second pass

// Collects converted rows in a block of whole chunks and writes each full
// block compressed, so every chunk of X is written exactly once even where
// one input ends and the next begins inside a chunk.
class block_writer {
 public:
  block_writer(const H5::DataSet& X, std::size_t total_rows, std::size_t maxlen)
      : X_(X), chunk_rows_(h5samd_layout::float_chunk_rows(total_rows, maxlen)) {
    const std::size_t chunk_bytes = chunk_rows_ * std::max<std::size_t>(maxlen, 1) * sizeof(float);
    const std::size_t block_rows = chunk_rows_ * std::max<std::size_t>(1, block_bytes / chunk_bytes);
    block_ = array2d<float>::uninitialized(std::min(block_rows, total_rows), maxlen);
  }

  std::size_t block_rows() const { return block_.rows(); }

  void append(const array2d<std::int8_t>& source, float pad) {
    for (std::size_t done = 0; done < source.rows();) {
      const std::size_t count = std::min(source.rows() - done, block_.rows() - filled_);
      convert_rows(source, done, count, pad);
      filled_ += count;
      done += count;
      if (filled_ == block_.rows()) flush();
    }
  }

  // Writes what is left: the dataset's last, possibly short, block.
  void finish() { flush(); }

 private:
  void convert_rows(const array2d<std::int8_t>& source, std::size_t first, std::size_t count, float pad) {
    convert_padded_rows(source, first, count, block_.row(filled_), block_.cols(), pad);
  }

  void flush() {
    if (filled_ == 0) return;
    h5::write_deflated_block(X_, written_, block_.data(), filled_, block_.cols(), sizeof(float), chunk_rows_,
                             h5::deflate_level);
    written_ += filled_;
    filled_ = 0;
  }

  const H5::DataSet& X_;
  std::size_t chunk_rows_;
  array2d<float> block_;
  std::size_t filled_ = 0;
  std::size_t written_ = 0;
};

void stream_samples(const std::vector<std::string>& names, const pool_plan& p, float pad, const H5::DataSet& X,
                    const std::string& output, const cube_samples& samples) {
  block_writer writer(X, p.total_rows, p.maxlen);
  for (std::size_t i = 0; i < p.rows.size(); ++i) {
    const array2d<std::int8_t> data = samples(i);
    // The output is sized by the first pass; a changed input must not overrun it.
    if (data.rows() != p.rows[i] || data.cols() != static_cast<std::size_t>(p.scanlens[i]))
      throw std::runtime_error(std::string(function_name) + "(" + output + "): " + names[i] +
                               " changed between the two passes");
    writer.append(data, pad);
  }
  writer.finish();
}

void write_output(const std::string& target, const std::vector<std::string>& names, const pool_plan& p, float pad,
                  const std::string& output, const cube_samples& samples) {
  H5::H5File file(target, H5F_ACC_TRUNC);
  const H5::DataSet X = h5samd_layout::create_float_matrix(file, "X", p.total_rows, p.maxlen);
  stream_samples(names, p, pad, X, output, samples);
  // The conversion stores the merged labels also for an unsupervised pool.
  h5samd_layout::write_labels(file, p.labels->values(), p.labels->label_names());
  h5samd_layout::write_cube_lists(file, p.shapes, p.resolutions, p.scanlens);
  h5samd_layout::write_unsupervised(file, p.unsupervised);
}

void write_pool(const pool_plan& p, const std::vector<std::string>& names, const std::string& output_path,
                float pad_value, const cube_samples& samples) {
  const std::string context = std::string(function_name) + "(" + output_path + ")";
  replace_file_atomically(output_path, context, [&](const std::string& target) {
    with_h5_context(function_name, output_path, [&] {
      h5::start_library();
      write_output(target, names, p, pad_value, output_path, samples);
    });
  });
}

}  // namespace

void check_conversion_paths(const std::vector<std::string>& inputs, const std::string& output) {
  if (exact_extension(output) != ".h5samd") throw std::invalid_argument("Output path must end with .h5samd");
  if (inputs.empty()) throw std::invalid_argument("At least one input path is required.");
  for (const std::string& path : inputs)
    if (exact_extension(path) != ".h5sam") throw std::invalid_argument("Input path must be a .h5sam file: " + path);
}

void convert_h5sam_to_h5samd(const std::vector<std::string>& input_paths, const std::string& output_path,
                             float pad_value, std::optional<bool> unsupervised) {
  check_conversion_paths(input_paths, output_path);
  const pool_plan p = first_pass(input_paths, unsupervised);
  write_pool(p, input_paths, output_path, pad_value,
             [&](std::size_t i) { return read_h5sam(input_paths[i]).data; });
}

void convert_cubes_to_h5samd(const std::vector<cube_summary>& cubes, const std::vector<std::string>& names,
                             const std::string& output_path, float pad_value, std::optional<bool> unsupervised,
                             const cube_samples& samples) {
  if (exact_extension(output_path) != ".h5samd") throw std::invalid_argument("Output path must end with .h5samd");
  if (cubes.empty()) throw std::invalid_argument("At least one input path is required.");
  if (names.size() != cubes.size()) throw std::invalid_argument("one name is needed per cube");
  write_pool(plan_pool(cubes, unsupervised, label_merge::always), names, output_path, pad_value, samples);
}

}  // namespace korvane
