#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <optional>
#include <thread>
#include <vector>

#include "base/monitor.hpp"
#include "base/pipeline.hpp"

using namespace korvane;

namespace {

// A monitor that takes its time to answer (as one that polls for signals
// does) and asks to stop once it has been asked `stop_after` times.
class slow_monitor final : public operation_monitor {
 public:
  explicit slow_monitor(std::size_t stop_after) : stop_after_(stop_after) {}
  bool stop_requested() override {
    std::this_thread::sleep_for(std::chrono::microseconds(20));
    return ++asked_ > stop_after_;
  }
  bool progress(std::size_t, std::size_t) override { return true; }

 private:
  std::size_t stop_after_;
  std::size_t asked_ = 0;
};

struct worker_limit_scope {
  explicit worker_limit_scope(int workers) : previous(worker_limit()) { set_worker_limit(workers); }
  ~worker_limit_scope() { set_worker_limit(previous); }
  int previous;
};

// Runs a pipeline of `count` items whose transforms take uneven times and
// returns the items in the order they were stored; checks on the way that
// every item was loaded before its transform and transformed before its store.
std::vector<std::size_t> run(std::size_t count, int workers, bool monitored) {
  const worker_limit_scope limit(workers);
  slow_monitor monitor(static_cast<std::size_t>(-1));
  std::optional<monitor_scope> scope;
  if (monitored) scope.emplace(monitor);
  const pipeline_plan plan = plan_pipeline(count);
  std::vector<std::size_t> slot_item(plan.window, count);
  std::vector<std::atomic<int>> state(count);
  std::vector<std::size_t> stored;
  ordered_pipeline(
      plan, count,
      [&](std::size_t i, std::size_t slot) {
        EXPECT_EQ(state[i].load(), 0);
        slot_item[slot] = i;
        state[i] = 1;
      },
      [&](std::size_t i, std::size_t slot, std::size_t worker) noexcept {
        if (worker >= static_cast<std::size_t>(plan.threads) || slot_item[slot] != i || state[i].load() != 1) return;
        if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        state[i] = 2;
      },
      [&](std::size_t i, std::size_t slot) {
        EXPECT_EQ(slot_item[slot], i);
        EXPECT_EQ(state[i].load(), 2) << "item " << i << " stored before its transform";
        stored.push_back(i);
      });
  return stored;
}

}  // namespace

TEST(OrderedPipeline, StoresEveryItemOnceInOrderOnAnyThreadCount) {
  for (const int workers : {1, 2, 3})
    for (const bool monitored : {false, true})
      for (const std::size_t count : {0, 1, 2, 5, 300}) {
        const std::vector<std::size_t> stored = run(count, workers, monitored);
        ASSERT_EQ(stored.size(), count) << workers << " workers, monitored " << monitored;
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(stored[i], i);
      }
}

TEST(OrderedPipeline, AFailingStepEndsThePipelineAndRethrowsOnTheCallingThread) {
  const worker_limit_scope limit(3);
  for (const bool in_load : {false, true}) {
    std::atomic<std::size_t> transformed{0};
    std::size_t stored = 0;
    const auto fail_at = [](std::size_t i) {
      if (i == 40) throw std::runtime_error("step failed");
    };
    EXPECT_THROW(ordered_pipeline(
                     plan_pipeline(1000), 1000,
                     [&](std::size_t i, std::size_t) {
                       if (in_load) fail_at(i);
                     },
                     [&](std::size_t, std::size_t, std::size_t) noexcept { ++transformed; },
                     [&](std::size_t i, std::size_t) {
                       if (!in_load) fail_at(i);
                       ++stored;
                     }),
                 std::runtime_error);
    // A failed store ends it at once; a failed load once the items loaded before it are in flight.
    if (in_load) EXPECT_LE(stored, 40u);
    else EXPECT_EQ(stored, 40u);
    EXPECT_LT(transformed.load(), 100u);  // the window's items at most, not the rest
  }
}

TEST(OrderedPipeline, AStopRequestEndsItBetweenItems) {
  const worker_limit_scope limit(2);
  slow_monitor monitor(30);
  const monitor_scope scope(monitor);
  std::size_t stored = 0;
  EXPECT_THROW(ordered_pipeline(
                   plan_pipeline(100000), 100000, [](std::size_t, std::size_t) {},
                   [](std::size_t, std::size_t, std::size_t) noexcept {}, [&](std::size_t, std::size_t) { ++stored; }),
               operation_stopped);
  EXPECT_LT(stored, 100000u);
}
