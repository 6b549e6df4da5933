#pragma once
// Writers of the .h5samd datasets, shared by the dataset's save and the
// streaming conversion so that both produce the same layout. They run inside
// the caller's HDF5 error context.

#include <H5Cpp.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/array2d.hpp"
#include "core/pooling.hpp"

namespace korvane::h5samd_layout {

// Whole rows of float32, about one MiB per chunk.
std::size_t float_chunk_rows(std::size_t rows, std::size_t cols);

// 2-D native float dataset, chunked by float_chunk_rows and deflated.
H5::DataSet create_float_matrix(H5::Group& location, const std::string& name, std::size_t rows, std::size_t cols);
void write_float_matrix(H5::Group& location, const std::string& name, const array2d<float>& matrix);

// `labels` (int8) and `label_names` (fixed-length ASCII).
void write_labels(H5::Group& location, std::span<const std::int8_t> values, const std::vector<std::string>& names);

// `cube_shapes` (n, 2) int32, `cube_resolutions` float64 and `scanlens` int32, contiguous.
void write_cube_lists(H5::Group& location, std::span<const cube_shape> shapes, std::span<const double> resolutions,
                      std::span<const std::int32_t> scanlens);

// Why the cubes' sample rates (MHz) and time origins (ns) do not give
// `length` finite, strictly increasing sample times tzero + k * 1000 /
// samplerate (as the xarray coordinate and the plots compute them), or ""
// when they do. A rate of 0 or below means an unknown rate (no times); a
// rate that is not finite never gives times.
std::string cube_times_fault(std::span<const double> samplerates, std::span<const std::int64_t> tzeros,
                             std::size_t length);

// `cube_samplerates` float64 (MHz) and `cube_tzeros` int64 (ns), one per
// cube, contiguous; nothing when both are empty (unknown). Times that the
// reader would refuse (cube_times_fault for the pool's `length`) are
// invalid_argument, before anything of them is written.
void write_cube_times(H5::Group& location, std::span<const double> samplerates, std::span<const std::int64_t> tzeros,
                      std::size_t length);

// Scalar uint8 flag.
void write_unsupervised(H5::Group& location, bool unsupervised);

}  // namespace korvane::h5samd_layout
