#pragma once
// Pooling cubes (scans) into one float32 matrix, cube after cube, each row
// padded on the right to the longest scan length. Dataset construction and
// the streaming file conversion both go through here: the cubes are
// summarised and checked, the plan (sizes, labels, supervision) is made
// once, and the rows are converted by one function into whichever sink the
// caller has (a matrix in memory, or blocks streamed to a file).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/array2d.hpp"
#include "core/sam_header.hpp"
#include "core/sam_labels.hpp"

namespace korvane {

// Grid shape of one cube: nlines grid rows of cols signals.
struct cube_shape {
  std::int32_t nlines = 0;
  std::int32_t cols = 0;
};

// Row range of one cube inside the pooled matrix.
struct cube_rows {
  std::size_t first = 0;
  std::size_t nlines = 0;
  std::size_t cols = 0;
  std::size_t count() const { return nlines * cols; }
};

// nlines x cols of a cube; invalid_argument "Cube <cube> has a negative
// shape (a, b)." for shapes read from a file that cannot be a grid.
std::size_t signal_count(const cube_shape& shape, std::size_t cube);

// What a pool holds and its file stores: the float32 matrix X, cube after
// cube, and what describes it. Cube ids are not stored: a row's cube follows
// from the cube shapes. Without a label set the pool is unsupervised.
struct pool_contents {
  array2d<float> X;
  std::optional<sam_labels> labels;
  std::vector<cube_shape> cube_shapes;
  std::vector<double> cube_resolutions;  // one per cube
  std::vector<std::int32_t> scanlens;    // one per cube
  // Sample rate (MHz) and time origin (ns) of each cube; both empty when
  // unknown (files written before they were stored).
  std::vector<double> cube_samplerates;
  std::vector<std::int64_t> cube_tzeros;
  std::optional<array2d<float>> Z;
  std::optional<array2d<float>> V;
};

// Rows of cube idx: out_of_range "cube index out of range" for an unknown
// cube, invalid_argument for negative shapes up to and including it.
cube_rows locate_cube(std::span<const cube_shape> shapes, std::int64_t idx);

// Signals of all cubes together: invalid_argument for a negative shape,
// overflow_error when the sum does not fit.
std::size_t pooled_signal_count(std::span<const cube_shape> shapes);

// The cube id of each pooled row start .. stop - 1; stop must not exceed
// pooled_signal_count(shapes).
std::vector<std::int32_t> cube_ids_of_rows(std::span<const cube_shape> shapes, std::size_t start, std::size_t stop);

// What pooling needs of one cube before any sample is copied.
struct cube_summary {
  std::size_t rows = 0;  // of the signal matrix
  std::size_t cols = 0;  // its scan length
  cube_shape shape;
  double resolution = 0.0;
  double samplerate = 0.0;  // MHz, of its header
  std::int64_t tzero = 0;   // ns, of its header
  sam_labels labels;
};

// Checks that the header describes the signal matrix (rows x cols), that
// there is one label value per signal, and that the shape and scan length
// fit the pooled int32 fields; `cube` names the cube in messages ("Cube 2",
// or with its file). Copies the labels through the label-set constructor
// (an empty set fails there).
cube_summary summarize_cube(const sam_header& header, std::size_t rows, std::size_t cols, const sam_labels& labels,
                            const std::string& cube);

// "Cube " + index, the name cubes go by in messages.
std::string cube_name(std::size_t index);

// Which pools get a merged label set: dataset construction merges only for
// a supervised pool; the file conversion merges always and stores the result
// (also when unsupervised), so a merge failure ends it either way.
enum class label_merge { if_supervised, always };

struct pool_plan {
  std::vector<cube_shape> shapes;
  std::vector<double> resolutions;
  std::vector<std::int32_t> scanlens;
  std::vector<double> samplerates;
  std::vector<std::int64_t> tzeros;
  std::vector<std::size_t> rows;  // per cube
  std::size_t total_rows = 0;
  std::size_t maxlen = 0;
  bool unsupervised = false;
  // The merged label set, as chosen by the label_merge policy.
  std::optional<sam_labels> labels;
};

// Sizes, the supervision decision (the given one, or supervised exactly when
// every cube is labeled) and the merged labels. A supervised pool needs every
// cube labeled.
pool_plan plan_pool(const std::vector<cube_summary>& cubes, std::optional<bool> unsupervised, label_merge merge);

// Pooling cubes of different sample rates is allowed, but a column of the
// pooled matrix then means a different time in each cube: the text of the
// warning the Python layer gives for it (naming each rate and its cubes), or
// empty when the rates agree.
std::string mixed_samplerates_warning(std::span<const double> samplerates);

// "500 MHz (cube 0), 250 MHz (cubes 1, 2)", or empty when the rates agree.
std::string distinct_samplerates(std::span<const double> samplerates);

// One row of `length` samples as float32 into `row`, padded with `pad` up to
// `maxlen` values: the rows of every pool.
void convert_padded_row(const std::int8_t* in, std::size_t length, float* row, std::size_t maxlen, float pad) noexcept;

// Rows first .. first + count - 1 of `source` as float32 into `out`, a
// row-major block of count rows of `maxlen` values, padded with `pad`, in a
// parallel row loop.
void convert_padded_rows(const array2d<std::int8_t>& source, std::size_t first, std::size_t count, float* out,
                         std::size_t maxlen, float pad);

}  // namespace korvane
