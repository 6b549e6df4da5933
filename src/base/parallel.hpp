#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <utility>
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

// Whether a row loop on this thread should watch its monitor: only the
// outermost loop of a monitored call (a loop nested in another one's body
// runs inside a worker, which must never stop on its own).
inline bool watched() { return monitored() && !omp_in_parallel(); }

// Rows a worker takes at a time: about eight runs per worker. Workers take
// the next run when they are ready instead of a fixed share, so a worker that
// starts late (its core busy with another process, or a virtual core the
// host has not yet resumed) leaves its rows to the others instead of holding
// up the whole loop. Rows are independent, so the partition changes no result.
inline std::size_t rows_per_take(std::size_t rows, int threads) {
  return std::max<std::size_t>(1, rows / (static_cast<std::size_t>(std::max(threads, 1)) * 8));
}

// How often the calling thread of a watched loop asks its monitor. Asking
// reads a clock (about 0.1 us on a virtual machine), which would double the
// time of a loop over many short rows if it happened after every row. So the
// calling thread asks after every `stride` of its rows, doubling the stride
// while the rows between two questions take less than `interval`, and
// halving it when they take more than four times that: a stop is seen within
// a few milliseconds whatever a row costs. The cap bounds the wait when rows
// turn slow within one loop (1024 rows of 0.1 us are asked about every
// 0.1 ms, where the clock costs under a thousandth).
class poll_stride {
 public:
  // Whether to ask the monitor after the row just finished.
  bool due() noexcept {
    if (++rows_since_ < stride_) return false;
    rows_since_ = 0;
    const auto now = std::chrono::steady_clock::now();
    const auto elapsed = now - last_;
    last_ = now;
    if (elapsed < interval && stride_ < max_stride) stride_ *= 2;
    if (elapsed > 4 * interval && stride_ > 1) stride_ /= 2;
    return true;
  }

 private:
  static constexpr std::chrono::microseconds interval{500};
  static constexpr std::size_t max_stride = 1024;
  std::size_t stride_ = 1;
  std::size_t rows_since_ = 0;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// A watched loop: one parallel region as always; the calling thread (worker
// 0) asks the monitor between its rows (see poll_stride), and a stop makes
// every worker leave after its current row. Only then, outside the region,
// the stop becomes an exception.
template <class Row>
void watched_rows(std::size_t rows, int threads, Row&& row) {
  check_stop();
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> next{0};
  const std::size_t take = rows_per_take(rows, threads);
#pragma omp parallel num_threads(threads) if (threads > 1)
  {
    const bool calling_thread = omp_get_thread_num() == 0;
    poll_stride poll;
    for (std::size_t first = next.fetch_add(take, std::memory_order_relaxed);
         first < rows && !stop.load(std::memory_order_relaxed);
         first = next.fetch_add(take, std::memory_order_relaxed)) {
      const std::size_t last = std::min(rows, first + take);
      for (std::size_t r = first; r < last && !stop.load(std::memory_order_relaxed); ++r) {
        row(r);
        if (calling_thread && poll.due() && stop_requested_now()) stop.store(true, std::memory_order_relaxed);
      }
    }
  }
  if (stop.load()) throw operation_stopped();
  check_stop();
}

}  // namespace detail

// Runs body(row) for every row, in parallel in runs of rows once the
// row count reaches min_rows. The body must be noexcept: every check belongs
// before the loop. Inside a monitored call a stop request ends the loop
// early with operation_stopped, thrown on the calling thread.
template <class Body>
void parallel_rows(std::size_t rows, std::size_t min_rows, Body&& body) {
  const int threads = row_loop_threads(rows, min_rows);
  if (detail::watched()) return detail::watched_rows(rows, threads, body);
  const auto n = static_cast<std::int64_t>(rows);
  const auto take = static_cast<std::int64_t>(detail::rows_per_take(rows, threads));
#pragma omp parallel for schedule(dynamic, take) num_threads(threads) if (threads > 1)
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
  if (detail::watched()) {
    return detail::watched_rows(rows, threads, [&](std::size_t r) {
      body(scratch[static_cast<std::size_t>(omp_get_thread_num())], r);
    });
  }
  const auto n = static_cast<std::int64_t>(rows);
  const auto take = static_cast<std::int64_t>(detail::rows_per_take(rows, threads));
#pragma omp parallel num_threads(threads) if (threads > 1)
  {
    auto& mine = scratch[static_cast<std::size_t>(omp_get_thread_num())];
#pragma omp for schedule(dynamic, take)
    for (std::int64_t r = 0; r < n; ++r) body(mine, static_cast<std::size_t>(r));
  }
}

namespace detail {

// The first exception thrown by the bodies of one parallel loop. Once a body
// has failed the remaining ones are skipped; the calling thread rethrows it
// after the loop (the loop's end orders the store before the read).
class first_failure {
 public:
  template <class F>
  void run(F&& f) noexcept {
    if (failed_.load(std::memory_order_relaxed)) return;
    try {
      f();
    } catch (...) {
      if (!failed_.exchange(true)) failure_ = std::current_exception();
    }
  }
  void rethrow() const {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  std::atomic<bool> failed_{false};
  std::exception_ptr failure_;
};

}  // namespace detail

// As parallel_rows with scratch, for a body that may throw (the FFT library
// allocates its work buffers): the first exception leaves the remaining rows
// undone and is rethrown on the calling thread. Everything else belongs
// before the loop, as for parallel_rows.
template <class MakeScratch, class Body>
void parallel_rows_may_throw(std::size_t rows, std::size_t min_rows, MakeScratch&& make_scratch, Body&& body) {
  detail::first_failure failure;
  parallel_rows(rows, min_rows, make_scratch,
                [&](auto& scratch, std::size_t r) noexcept { failure.run([&] { body(scratch, r); }); });
  failure.rethrow();
}

// Runs body(scratch, first_row, count) over consecutive groups of `group`
// rows (the last one may be shorter), for kernels that handle several rows
// at once; the threshold applies to the number of rows, not of groups.
template <class MakeScratch, class Body>
void parallel_row_groups(std::size_t rows, std::size_t group, std::size_t min_rows, MakeScratch&& make_scratch,
                         Body&& body) {
  const std::size_t groups = rows / group + (rows % group != 0 ? 1 : 0);
  const std::size_t min_groups = rows >= min_rows ? 0 : std::numeric_limits<std::size_t>::max();
  parallel_rows(groups, min_groups, make_scratch, [&](auto& scratch, std::size_t g) noexcept {
    const std::size_t first = g * group;
    body(scratch, first, std::min(group, rows - first));
  });
}

// The same without scratch: body(first_row, count).
template <class Body>
void parallel_row_groups(std::size_t rows, std::size_t group, std::size_t min_rows, Body&& body) {
  parallel_row_groups(
      rows, group, min_rows, [] { return 0; },
      [&](int&, std::size_t first, std::size_t count) noexcept { body(first, count); });
}

// Groups of rows whose body may throw, as parallel_rows_may_throw.
template <class MakeScratch, class Body>
void parallel_row_groups_may_throw(std::size_t rows, std::size_t group, std::size_t min_rows,
                                   MakeScratch&& make_scratch, Body&& body) {
  detail::first_failure failure;
  parallel_row_groups(rows, group, min_rows, make_scratch,
                      [&](auto& scratch, std::size_t first, std::size_t count) noexcept {
                        failure.run([&] { body(scratch, first, count); });
                      });
  failure.rethrow();
}

}  // namespace korvane
