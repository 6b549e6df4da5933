#pragma once

#include <omp.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvane {

// Row counts from which a loop runs on all workers: below them starting the
// team costs more than the rows. One table, so each is tuned in one place.
namespace min_rows {
// Per-signal work: scan transforms and reductions, preprocessing, features.
inline constexpr std::size_t per_signal = 9;
// Savitzky-Golay and the spectral estimators: more work per row.
inline constexpr std::size_t savgol = 5;
inline constexpr std::size_t spectral = 5;
// int8 to float32 copies while pooling: cheap per row.
inline constexpr std::size_t pooled_copy = 256;
// Compressed chunks of a file, each many rows.
inline constexpr std::size_t chunks = 2;
}  // namespace min_rows

// Number of workers a row loop over `rows` rows will use.
inline int row_loop_threads(std::size_t rows, std::size_t min_rows) {
  return rows >= min_rows ? omp_get_max_threads() : 1;
}

// Runs body(row) for every row, in parallel with a static schedule once the
// row count reaches min_rows. The body must be noexcept: every check belongs
// before the loop.
template <class Body>
void parallel_rows(std::size_t rows, std::size_t min_rows, Body&& body) {
  const auto n = static_cast<std::int64_t>(rows);
#pragma omp parallel for schedule(static) if (rows >= min_rows)
  for (std::int64_t r = 0; r < n; ++r) body(static_cast<std::size_t>(r));
}

// As above with per-thread scratch: make_scratch() runs once per worker, on
// the calling thread and before the loop, so an allocation failure surfaces
// as an ordinary exception and the body never allocates per row.
template <class MakeScratch, class Body>
void parallel_rows(std::size_t rows, std::size_t min_rows, MakeScratch&& make_scratch, Body&& body) {
  const int threads = row_loop_threads(rows, min_rows);
  std::vector<decltype(make_scratch())> scratch;
  scratch.reserve(static_cast<std::size_t>(threads));
  for (int t = 0; t < threads; ++t) scratch.push_back(make_scratch());
  const auto n = static_cast<std::int64_t>(rows);
#pragma omp parallel num_threads(threads) if (threads > 1)
  {
    auto& mine = scratch[static_cast<std::size_t>(omp_get_thread_num())];
#pragma omp for schedule(static)
    for (std::int64_t r = 0; r < n; ++r) body(mine, static_cast<std::size_t>(r));
  }
}

}  // namespace korvane
