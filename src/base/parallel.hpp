#pragma once

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/monitor.hpp"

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
  return rows >= min_rows ? available_workers() : 1;
}

namespace detail {

// Runs run(first, count) over consecutive blocks of rows. Without a monitor
// the whole range is one block. With one, the blocks are sized to take about
// a hundredth of a second each (starting small and doubling while they are
// quick), and between them the monitor may stop the operation: a Ctrl-C is
// honoured within a block's time. Rows are independent, so the blocking
// changes no result.
template <class Run>
void in_monitored_blocks(std::size_t rows, Run&& run) {
  // Inside a parallel region (a loop nested in another one's body) the
  // outer loop's blocks are the place to stop, never a worker.
  if (!monitored() || omp_in_parallel()) {
    run(std::size_t{0}, rows);
    return;
  }
  using clock = std::chrono::steady_clock;
  constexpr auto target = std::chrono::milliseconds(10);
  std::size_t block = static_cast<std::size_t>(std::max(1, available_workers()));
  for (std::size_t first = 0; first < rows;) {
    check_stop();
    const std::size_t count = std::min(block, rows - first);
    const auto start = clock::now();
    run(first, count);
    first += count;
    if (clock::now() - start < target / 2) block *= 2;
  }
  check_stop();
}

}  // namespace detail

// Runs body(row) for every row, in parallel with a static schedule once the
// row count reaches min_rows. The body must be noexcept: every check belongs
// before the loop.
template <class Body>
void parallel_rows(std::size_t rows, std::size_t min_rows, Body&& body) {
  const int threads = row_loop_threads(rows, min_rows);
  detail::in_monitored_blocks(rows, [&](std::size_t first, std::size_t count) {
    const auto begin = static_cast<std::int64_t>(first);
    const auto end = static_cast<std::int64_t>(first + count);
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
    for (std::int64_t r = begin; r < end; ++r) body(static_cast<std::size_t>(r));
  });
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
  detail::in_monitored_blocks(rows, [&](std::size_t first, std::size_t count) {
    const auto begin = static_cast<std::int64_t>(first);
    const auto end = static_cast<std::int64_t>(first + count);
#pragma omp parallel num_threads(threads) if (threads > 1)
    {
      auto& mine = scratch[static_cast<std::size_t>(omp_get_thread_num())];
#pragma omp for schedule(static)
      for (std::int64_t r = begin; r < end; ++r) body(mine, static_cast<std::size_t>(r));
    }
  });
}

}  // namespace korvane
