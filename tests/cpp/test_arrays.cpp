/*
 * Google Test cases for the array containers and the row loops of parallel.hpp. The array tests
 * cover zero fill, row-major indexing, the overflow messages, deep copies, buffer transfer on
 * move, and shared_buffer keeping replaced storage alive. The loop tests check that each row or
 * row group is visited once. They also check that a body's first exception reaches the caller and
 * skips later rows. With two workers, a stalled worker's rows must be taken over by the calling
 * thread, whether or not a monitor is in scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/array2d.hpp"
#include "base/array3d.hpp"
#include "base/parallel.hpp"

using namespace korvane;

TEST(Array2d, ZeroFilledAndRowMajor) {
  array2d<float> a(2, 3);
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a.data()[i], 0.0f);
  a(1, 2) = 5.0f;
  // Row-major: element (1, 2) of a 2×3 array sits at 1 * 3 + 2 = 5.
  EXPECT_EQ(a.data()[1 * 3 + 2], 5.0f);
  EXPECT_EQ(a.row(1)[2], 5.0f);
}

TEST(Array2d, FillAndEmptyHasNoBuffer) {
  array2d<float> filled(3, 2, -1.5f);
  for (std::size_t i = 0; i < filled.size(); ++i) EXPECT_EQ(filled.data()[i], -1.5f);
  array2d<std::int8_t> empty(0, 10);
  // Zero rows allocate nothing, even with 10 columns.
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_TRUE(empty.empty());
}

TEST(Array2d, OverflowingShapeThrowsOverflowError) {
  // Half of size_t's maximum times 3 columns overflows, so the constructor must throw before it
  // allocates.
  const auto big = std::numeric_limits<std::size_t>::max() / 2;
  try {
    array2d<std::int8_t> a(big, 3);
    FAIL() << "expected overflow_error";
  } catch (const std::overflow_error& e) {
    EXPECT_STREQ(e.what(), "array2d: rows*cols overflows size_t");
  }
}

TEST(Array2d, CopyIsDeepMoveTransfersBuffer) {
  array2d<std::int8_t> a(2, 2);
  a(0, 0) = 7;
  array2d<std::int8_t> copy = a;
  copy(0, 0) = 9;
  EXPECT_EQ(a(0, 0), 7);
  const std::int8_t* storage = a.data();
  array2d<std::int8_t> moved = std::move(a);
  EXPECT_EQ(moved.data(), storage);
  // The moved-from array is left empty, with 0 rows and no buffer.
  EXPECT_EQ(a.rows(), 0u);
  EXPECT_EQ(a.data(), nullptr);
}

TEST(Array2d, SharedBufferOutlivesReplacedStorage) {
  array2d<float> a(1, 4, 2.0f);
  // `held` shares the buffer, so after `a` takes new storage the old elements stay readable
  // through it.
  shared_buffer<float> held = a.buffer();  // what an internal view keeps
  a = array2d<float>(8, 8);
  EXPECT_EQ(held[3], 2.0f);
}

TEST(Array3d, ShapeIndexingAndOverflow) {
  array3d<complex64> a(2, 3, 4);
  a(1, 2, 3) = {1.0f, -2.0f};
  EXPECT_EQ(a.data()[(1 * 3 + 2) * 4 + 3], complex64(1.0f, -2.0f));
  const auto big = std::numeric_limits<std::size_t>::max() / 4;
  try {
    array3d<float> b(big, 2, 3);
    FAIL() << "expected overflow_error";
  } catch (const std::overflow_error& e) {
    EXPECT_STREQ(e.what(), "array3d overflow");
  }
}

TEST(Parallel, VisitsEveryRowOnceWithScratch) {
  std::vector<int> hits(1000, 0);
  // Each worker gets its own scratch vector from the factory. Every row is still visited exactly
  // once.
  parallel_rows(hits.size(), 4, [] { return std::vector<int>(8); },
                [&](std::vector<int>& scratch, std::size_t r) noexcept {
                  scratch[0] = 1;
                  hits[r] += scratch[0];
                });
  for (int h : hits) EXPECT_EQ(h, 1);
}

TEST(Parallel, GroupsCoverEveryRowOnceWithAShortLastGroup) {
  std::vector<int> hits(1003, 0);
  std::vector<std::size_t> sizes(1003, 0);
  // 1003 rows in groups of 8: 125 full groups cover rows 0 to 999, and the last group starts at
  // 1000 with 3 rows. `sizes` is indexed by each group's first row.
  parallel_row_groups(hits.size(), 8, 4, [&](std::size_t first, std::size_t count) noexcept {
    sizes[first] = count;
    for (std::size_t r = first; r < first + count; ++r) ++hits[r];
  });
  for (int h : hits) EXPECT_EQ(h, 1);
  EXPECT_EQ(sizes[0], 8u);
  EXPECT_EQ(sizes[1000], 3u);
}

TEST(Parallel, TheFirstExceptionOfABodyReachesTheCallingThread) {
  for (std::size_t min_rows : {std::size_t{1}, std::size_t{100000}}) {  // on all workers, and on this thread
    std::atomic<std::size_t> visited{0};
    const auto make_scratch = [] { return 0; };
    EXPECT_THROW(parallel_rows_may_throw(1000, min_rows, make_scratch,
                                         [&](int&, std::size_t r) {
                                           visited.fetch_add(1);
                                           if (r == 10) throw std::length_error("row 10");
                                         }),
                 std::length_error);
    // Fewer than 1000 visits shows that rows after the failing one were skipped.
    EXPECT_LT(visited.load(), 1000u);  // the rows after a failure are skipped
    EXPECT_THROW(parallel_row_groups_may_throw(1000, 7, min_rows, make_scratch,
                                               [&](int&, std::size_t first, std::size_t) {
                                                 // The group starting at row 700 is group index 100,
                                                 // since 700 / 7 = 100.
                                                 if (first == 700) throw std::length_error("group 100");
                                               }),
                 std::length_error);
    std::vector<int> hits(1000, 0);
    // After the two failures, the same loop still visits each row once.
    parallel_rows_may_throw(hits.size(), min_rows, make_scratch, [&](int&, std::size_t r) { ++hits[r]; });
    for (int h : hits) EXPECT_EQ(h, 1);
  }
}

namespace {

// Never asks to stop: row loops under it run as they do inside a call from
// the host, watched between rows.
class quiet_monitor final : public operation_monitor {
 public:
  bool stop_requested() override { return false; }
  bool progress(std::size_t, std::size_t) override { return true; }
};

class ParallelLateWorker : public ::testing::TestWithParam<bool> {};

}  // namespace

// Worker 1 holds its first row until every row outside its first run is
// done. The calling thread must take those rows itself; with fixed shares
// it would stop at half of them and the loop would wait for the deadline.
TEST_P(ParallelLateWorker, LeavesItsRowsToTheOthers) {
  const bool watched = GetParam();
  quiet_monitor monitor;
  std::optional<monitor_scope> scope;
  // When watched, the loop runs with a monitor_scope active; the optional ends it at the end of
  // the test.
  if (watched) scope.emplace(monitor);
  const int previous_limit = worker_limit();
  set_worker_limit(2);
  constexpr std::size_t rows = 64;
  // The number of rows one worker claims at a time.
  const std::size_t take = detail::rows_per_take(rows, 2);
  std::vector<int> runner(rows, -1);
  std::atomic<std::size_t> done{0};
  std::atomic<bool> held{false};
  parallel_rows(rows, 1, [&](std::size_t r) noexcept {
    const int thread = omp_get_thread_num();
    // exchange lets only worker 1's first row block. Its later rows run normally.
    if (thread == 1 && !held.exchange(true)) {
      // The deadline bounds the wait, so rows that are never handed over make the test slow
      // instead of hanging it.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (done.load() + take < rows && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    }
    runner[r] = thread;
    done.fetch_add(1);
  });
  // Restored right after the loop, so later tests keep the earlier worker limit.
  set_worker_limit(previous_limit);
  std::size_t by_calling_thread = 0;
  for (int thread : runner) {
    ASSERT_NE(thread, -1);
    by_calling_thread += thread == 0 ? 1 : 0;
  }
  // Thread 0 must have run every row except worker 1's first take.
  EXPECT_GE(by_calling_thread, rows - take);
}

INSTANTIATE_TEST_SUITE_P(WatchedOrNot, ParallelLateWorker, ::testing::Bool());
