#include "io/h5samd_convert.hpp"

#include <H5Cpp.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "base/checked.hpp"
#include "base/monitor.hpp"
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

// How a cube's rows fall on the chunks of X: head rows complete a chunk
// begun before the cube, `middle` rows fill chunks of their own (from
// first_chunk; the dataset's last, short chunk too when the cube ends X)
// and tail rows begin a chunk completed after it.
struct cube_split {
  std::size_t chunk_rows;
  std::size_t head;
  std::size_t first_chunk;
  std::size_t middle;
  std::size_t tail;
  std::size_t chunk_count() const { return (middle + chunk_rows - 1) / chunk_rows; }
};

cube_split split_cube(const cube_place& place, std::size_t rows) {
  if (place.first_row > place.total_rows || rows > place.total_rows - place.first_row)
    throw std::invalid_argument("rows " + std::to_string(place.first_row) + " + " + std::to_string(rows) +
                                " lie beyond the " + std::to_string(place.total_rows) + " rows of the pool");
  // The place comes from the caller (a task of a distributed conversion):
  // its row width and chunk must be sizes this machine can hold before
  // anything is computed from them.
  // A pool's width is the longest of its cubes' 32-bit scan lengths.
  if (place.maxlen > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    throw std::invalid_argument("a pool width of " + std::to_string(place.maxlen) +
                                " samples exceeds the largest scan length, " +
                                std::to_string(std::numeric_limits<std::int32_t>::max()));
  const std::size_t C = h5samd_layout::float_chunk_rows(place.total_rows, place.maxlen);
  checked_mul(checked_mul(C, place.maxlen, "pool chunk size overflows"), sizeof(float), "pool chunk size overflows");
  const std::size_t end = place.first_row + rows;
  // The rows up to the next chunk boundary, computed without ever passing the end (no wrap).
  const std::size_t head_end = place.first_row + std::min(rows, (C - place.first_row % C) % C);
  const std::size_t middle_end = end == place.total_rows ? end : std::max(head_end, end / C * C);
  return {C, head_end - place.first_row, head_end / C, middle_end - head_end, end - middle_end};
}

array2d<float> padded_rows(const array2d<std::int8_t>& data, std::size_t first, std::size_t count,
                           std::size_t maxlen, float pad) {
  array2d<float> rows = array2d<float>::uninitialized(count, maxlen);
  convert_padded_rows(data, first, count, rows.data(), maxlen, pad);
  return rows;
}

// Writes the converted rows of X chunk by chunk, each chunk exactly once:
// whole chunks straight from an input's samples, converted by the workers
// that deflate them, and a chunk that one input ends and the next begins
// through a buffer of one chunk.
class chunk_writer {
 public:
  chunk_writer(const H5::DataSet& X, std::size_t total_rows, std::size_t maxlen)
      : X_(X),
        total_rows_(total_rows),
        maxlen_(maxlen),
        chunk_rows_(h5samd_layout::float_chunk_rows(total_rows, maxlen)),
        partial_(array2d<float>::uninitialized(std::min(chunk_rows_, total_rows), maxlen)) {}

  void append(const array2d<std::int8_t>& source, float pad) {
    // Rows that complete the chunk begun by the inputs before.
    std::size_t done = 0;
    if (filled_ > 0) {
      done = std::min(source.rows(), chunk_rows_ - filled_);
      convert_padded_rows(source, 0, done, partial_.row(filled_), maxlen_, pad);
      filled_ += done;
      if (filled_ == chunk_rows_) flush();
    }
    const std::size_t whole = (source.rows() - done) / chunk_rows_;
    const std::size_t length = source.cols();
    h5::write_deflated_chunks(X_, written_ / chunk_rows_, whole, chunk_rows_, chunk_bytes(), h5::deflate_level,
                              [&](std::size_t i, void* scratch) -> const void* {
                                auto* out = static_cast<float*>(scratch);
                                const std::size_t first = done + i * chunk_rows_;
                                for (std::size_t r = 0; r < chunk_rows_; ++r)
                                  convert_padded_row(source.row(first + r), length, out + r * maxlen_, maxlen_, pad);
                                return out;
                              });
    written_ += whole * chunk_rows_;
    done += whole * chunk_rows_;
    // The rest begins a chunk that later rows complete.
    convert_padded_rows(source, done, source.rows() - done, partial_.row(filled_), maxlen_, pad);
    filled_ += source.rows() - done;
  }

  // A cube packed for its place (checked against it by the caller).
  void append(const packed_cube& cube) {
    append_rows(cube.head);
    if (!cube.chunks.empty()) {
      flush();
      h5::write_packed_chunks(X_, cube.first_chunk, chunk_rows_, cube.chunks);
      written_ = std::min(total_rows_, (cube.first_chunk + cube.chunks.size()) * chunk_rows_);
    }
    append_rows(cube.tail);
  }

  // Writes what is left: the dataset's last, possibly short, chunk.
  void finish() { flush(); }

 private:
  std::size_t chunk_bytes() const { return chunk_rows_ * maxlen_ * sizeof(float); }

  void append_rows(const array2d<float>& rows) {
    for (std::size_t done = 0; done < rows.rows();) {
      const std::size_t count = std::min(rows.rows() - done, chunk_rows_ - filled_);
      std::copy_n(rows.row(done), count * rows.cols(), partial_.row(filled_));
      filled_ += count;
      done += count;
      if (filled_ == chunk_rows_) flush();
    }
  }

  // Writes the buffered rows as one chunk; rows beyond them (only in the
  // dataset's edge chunk) are stored as zero.
  void flush() {
    if (filled_ == 0) return;
    std::fill(partial_.row(filled_), partial_.row(0) + chunk_rows_ * maxlen_, 0.0f);
    h5::write_deflated_chunks(X_, written_ / chunk_rows_, 1, chunk_rows_, chunk_bytes(), h5::deflate_level,
                              [&](std::size_t, void*) -> const void* { return partial_.data(); });
    written_ += filled_;
    filled_ = 0;
  }

  const H5::DataSet& X_;
  std::size_t total_rows_;
  std::size_t maxlen_;
  std::size_t chunk_rows_;
  array2d<float> partial_;  // the rows of the chunk being completed
  std::size_t filled_ = 0;
  std::size_t written_ = 0;
};

// A packed cube must hold the planned matrix and fit its place exactly.
bool fits_place(const packed_cube& cube, const cube_split& split, std::size_t maxlen) {
  const auto rows_fit = [&](const array2d<float>& rows, std::size_t count) {
    return rows.rows() == count && (count == 0 || rows.cols() == maxlen);
  };
  return rows_fit(cube.head, split.head) && rows_fit(cube.tail, split.tail) &&
         cube.chunks.size() == split.chunk_count() && (cube.chunks.empty() || cube.first_chunk == split.first_chunk);
}

void stream_samples(const std::vector<std::string>& names, const pool_plan& p, float pad, const H5::DataSet& X,
                    const std::string& output, const cube_samples& samples) {
  chunk_writer writer(X, p.total_rows, p.maxlen);
  std::size_t offset = 0;
  for (std::size_t i = 0; i < p.rows.size(); ++i) {
    const cube_block block = [&] {
      const progress_muted quiet;  // progress counts the rows written
      return samples(i);
    }();
    const auto* data = std::get_if<array2d<std::int8_t>>(&block);
    const auto* packed = std::get_if<packed_cube>(&block);
    const std::size_t rows = data ? data->rows() : packed->source_rows;
    const std::size_t cols = data ? data->cols() : packed->source_cols;
    // The output is sized by the first pass; a changed input must not overrun it.
    if (rows != p.rows[i] || cols != static_cast<std::size_t>(p.scanlens[i]))
      throw file_error(file_failure::format, 0, names[i],
                       std::string(function_name) + "(" + output + "): " + names[i] + " changed between the two passes");
    if (data) {
      writer.append(*data, pad);
    } else {
      if (!fits_place(*packed, split_cube({offset, p.total_rows, p.maxlen}, rows), p.maxlen))
        throw file_error(file_failure::format, 0, names[i],
                         std::string(function_name) + "(" + output + "): the packed rows of " + names[i] +
                             " do not fit their place in X");
      writer.append(*packed);
    }
    offset += rows;
  }
  writer.finish();
}

void write_output(const std::string& target, const std::vector<std::string>& names, const pool_plan& p, float pad,
                  const std::string& output, const cube_samples& samples) {
  h5::write_new_file(target, [&](H5::H5File& file) {
    {
      const H5::DataSet X = h5samd_layout::create_float_matrix(file, "X", p.total_rows, p.maxlen);
      stream_samples(names, p, pad, X, output, samples);
    }
    // The conversion stores the merged labels also for an unsupervised pool.
    h5samd_layout::write_labels(file, p.labels->values(), p.labels->label_names());
    h5samd_layout::write_cube_lists(file, p.shapes, p.resolutions, p.scanlens);
    h5samd_layout::write_unsupervised(file, p.unsupervised);
    h5samd_layout::write_cube_times(file, p.samplerates, p.tzeros, p.maxlen);
  });
}

std::vector<double> write_pool(const pool_plan& p, const std::vector<std::string>& names,
                               const std::string& output_path, float pad_value, const cube_samples& samples) {
  const std::string context = std::string(function_name) + "(" + output_path + ")";
  replace_file_atomically(output_path, context, [&](const std::string& target) {
    with_h5_context(file_role::writing, function_name, output_path, [&] {
      h5::start_library();
      write_output(target, names, p, pad_value, output_path, samples);
    });
  });
  return p.samplerates;
}

}  // namespace

void check_conversion_paths(const std::vector<std::string>& inputs, const std::string& output) {
  require_extension(path_role::conversion_output, output);
  if (inputs.empty()) throw std::invalid_argument("At least one input path is required.");
  for (const std::string& path : inputs)
    require_extension(path_role::conversion_input, path);
}

std::vector<double> convert_h5sam_to_h5samd(const std::vector<std::string>& input_paths,
                                            const std::string& output_path, float pad_value,
                                            std::optional<bool> unsupervised) {
  check_conversion_paths(input_paths, output_path);
  const pool_plan p = first_pass(input_paths, unsupervised);
  return write_pool(p, input_paths, output_path, pad_value,
             [&](std::size_t i) { return cube_block(read_h5sam(input_paths[i]).data); });
}

packed_cube pack_cube_rows(const array2d<std::int8_t>& data, const cube_place& place, float pad_value) {
  if (data.cols() > place.maxlen)
    throw std::invalid_argument("rows of " + std::to_string(data.cols()) + " samples do not fit a pool of width " +
                                std::to_string(place.maxlen));
  const cube_split split = split_cube(place, data.rows());
  packed_cube cube;
  cube.source_rows = data.rows();
  cube.source_cols = data.cols();
  cube.head = padded_rows(data, 0, split.head, place.maxlen, pad_value);
  cube.first_chunk = split.first_chunk;
  cube.chunks = h5::deflate_chunks(split.middle, place.maxlen, sizeof(float), split.chunk_rows, h5::deflate_level,
                                   [&](std::size_t first, std::size_t count, void* out) {
                                     convert_padded_rows(data, split.head + first, count, static_cast<float*>(out),
                                                         place.maxlen, pad_value);
                                   });
  cube.tail = padded_rows(data, split.head + split.middle, split.tail, place.maxlen, pad_value);
  return cube;
}

std::vector<double> convert_cubes_to_h5samd(const std::vector<cube_summary>& cubes,
                                            const std::vector<std::string>& names, const std::string& output_path,
                                            float pad_value, std::optional<bool> unsupervised,
                                            const cube_samples& samples) {
  require_extension(path_role::conversion_output, output_path);
  if (cubes.empty()) throw std::invalid_argument("At least one input path is required.");
  if (names.size() != cubes.size()) throw std::invalid_argument("one name is needed per cube");
  return write_pool(plan_pool(cubes, unsupervised, label_merge::always), names, output_path, pad_value, samples);
}

}  // namespace korvane
