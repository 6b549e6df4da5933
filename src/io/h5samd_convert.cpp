#include "io/h5samd_convert.hpp"

#include <H5Cpp.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/parallel.hpp"
#include "core/sam_dataset.hpp"
#include "core/sam_labels.hpp"
#include "io/atomic_file.hpp"
#include "io/h5_chunks.hpp"
#include "io/h5_context.hpp"
#include "io/h5_util.hpp"
#include "io/h5sam.hpp"
#include "io/h5samd.hpp"
#include "io/h5samd_layout.hpp"

namespace korvane {
namespace {

constexpr const char* function_name = "convert_h5sam_to_h5samd";
// Rows are converted and written in blocks of whole chunks of about this size.
constexpr std::size_t block_bytes = std::size_t{16} << 20;
constexpr std::size_t parallel_min_rows = 256;

// What the first pass learns about one input.
struct input_summary {
  std::size_t rows = 0;
  std::size_t cols = 0;
  cube_shape shape;
  double resolution = 0.0;
  bool labeled = false;
  std::size_t label_count = 0;
};

struct plan {
  std::vector<input_summary> inputs;
  sam_labels labels;
  std::size_t total_rows = 0;
  std::size_t maxlen = 0;
  bool unsupervised = false;
};

void check_paths(const std::vector<std::string>& inputs, const std::string& output) {
  if (exact_extension(output) != ".h5samd") throw std::invalid_argument("Output path must end with .h5samd");
  if (inputs.empty()) throw std::invalid_argument("At least one input path is required.");
  for (const std::string& path : inputs)
    if (exact_extension(path) != ".h5sam") throw std::invalid_argument("Input path must be a .h5sam file: " + path);
}

// The file stores shapes and scan lengths as int32.
std::overflow_error too_wide(const std::string& what, const std::string& path) {
  return std::overflow_error(std::string(function_name) + ": " + what + " of " + path + " does not fit in 32 bits");
}

std::int32_t checked_int32(std::int64_t v, const std::string& what, const std::string& path) {
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    throw too_wide(what, path);
  return static_cast<std::int32_t>(v);
}

input_summary summarize(const h5sam_contents& contents, const std::string& path) {
  input_summary s;
  s.rows = contents.data.rows();
  s.cols = contents.data.cols();
  if (s.cols > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    throw too_wide("the scan length", path);
  s.shape = {checked_int32(contents.header.nlines, "nlines", path),
             checked_int32(contents.header.scanspline, "scanspline", path)};
  s.resolution = contents.header.resolution;
  s.labeled = contents.labels.is_labeled();
  s.label_count = contents.labels.size();
  return s;
}

sam_labels merged(std::vector<sam_labels>& sets) {
  if (sets.size() == 1) return sets.front().copy();
  return merge_labels(std::span<const sam_labels>(sets));
}

// A supervised result needs every input labeled, one value per signal.
void require_supervisable(const std::vector<input_summary>& inputs) {
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (!inputs[i].labeled)
      throw std::invalid_argument("Cube " + std::to_string(i) +
                                  " is unlabeled but dataset is supervised. Either set unsupervised=true or ensure "
                                  "all cubes have labels.");
    if (inputs[i].label_count != inputs[i].rows)
      throw std::invalid_argument("Cube " + std::to_string(i) + " has " + std::to_string(inputs[i].label_count) +
                                  " labels for " + std::to_string(inputs[i].rows) + " signals.");
  }
}

plan first_pass(const std::vector<std::string>& inputs, std::optional<bool> unsupervised) {
  plan p;
  std::vector<sam_labels> label_sets;
  for (const std::string& path : inputs) {
    h5sam_contents contents = read_h5sam(path);
    p.inputs.push_back(summarize(contents, path));
    label_sets.push_back(std::move(contents.labels));
    std::size_t total = 0;
    if (__builtin_add_overflow(p.total_rows, p.inputs.back().rows, &total))
      throw std::overflow_error(array2d_overflow_message);
    p.total_rows = total;
    p.maxlen = std::max(p.maxlen, p.inputs.back().cols);
  }
  p.labels = merged(label_sets);
  p.unsupervised = unsupervised.value_or(
      std::any_of(p.inputs.begin(), p.inputs.end(), [](const input_summary& s) { return !s.labeled; }));
  if (!p.unsupervised) require_supervisable(p.inputs);
  return p;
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
    const std::size_t length = source.cols();
    const std::size_t maxlen = block_.cols();
    parallel_rows(count, parallel_min_rows, [&](std::size_t j) noexcept {
      const std::int8_t* in = source.row(first + j);
      float* out = block_.row(filled_ + j);
      for (std::size_t k = 0; k < length; ++k) out[k] = static_cast<float>(in[k]);
      std::fill(out + length, out + maxlen, pad);
    });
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

void stream_samples(const std::vector<std::string>& inputs, const plan& p, float pad, const H5::DataSet& X,
                    const std::string& output) {
  block_writer writer(X, p.total_rows, p.maxlen);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const array2d<std::int8_t> data = read_h5sam(inputs[i]).data;
    // The output is sized by the first pass; a changed input must not overrun it.
    if (data.rows() != p.inputs[i].rows || data.cols() != p.inputs[i].cols)
      throw std::runtime_error(std::string(function_name) + "(" + output + "): " + inputs[i] +
                               " changed between the two passes");
    writer.append(data, pad);
  }
  writer.finish();
}

void write_output(const std::string& target, const std::vector<std::string>& inputs, const plan& p, float pad,
                  const std::string& output) {
  H5::H5File file(target, H5F_ACC_TRUNC);
  const H5::DataSet X = h5samd_layout::create_float_matrix(file, "X", p.total_rows, p.maxlen);
  stream_samples(inputs, p, pad, X, output);
  std::vector<cube_shape> shapes;
  std::vector<double> resolutions;
  std::vector<std::int32_t> scanlens;
  for (const input_summary& s : p.inputs) {
    shapes.push_back(s.shape);
    resolutions.push_back(s.resolution);
    scanlens.push_back(static_cast<std::int32_t>(s.cols));
  }
  h5samd_layout::write_labels(file, p.labels.values(), p.labels.label_names());
  h5samd_layout::write_cube_lists(file, shapes, resolutions, scanlens);
  h5samd_layout::write_unsupervised(file, p.unsupervised);
}

}  // namespace

void convert_h5sam_to_h5samd(const std::vector<std::string>& input_paths, const std::string& output_path,
                             float pad_value, std::optional<bool> unsupervised) {
  check_paths(input_paths, output_path);
  const plan p = first_pass(input_paths, unsupervised);
  const std::string context = std::string(function_name) + "(" + output_path + ")";
  replace_file_atomically(output_path, context, [&](const std::string& target) {
    with_h5_context(function_name, output_path, [&] {
      h5::start_library();
      write_output(target, input_paths, p, pad_value, output_path);
    });
  });
}

}  // namespace korvane
