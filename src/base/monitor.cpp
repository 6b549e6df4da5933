#include "base/monitor.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>

namespace korvane {
namespace {

thread_local operation_monitor* current_monitor = nullptr;
thread_local int muted_depth = 0;
// Set for the length of a monitored call: its share of the workers.
thread_local int call_workers = 0;

std::atomic<int> limit{0};
std::atomic<int> running_calls{0};

int thread_cap() {
  const int openmp = omp_get_max_threads();
  const int setting = limit.load(std::memory_order_relaxed);
  return std::max(1, setting > 0 ? std::min(setting, openmp) : openmp);
}

}  // namespace

monitor_scope::monitor_scope(operation_monitor& monitor)
    : previous_(current_monitor), previous_workers_(call_workers) {
  current_monitor = &monitor;
  if (previous_workers_ == 0) {
    // Calls from several threads at once divide the workers rather than
    // each starting a full team: more runnable threads than cores only
    // adds switching and spinning.
    const int calls = running_calls.fetch_add(1) + 1;
    call_workers = std::max(1, thread_cap() / calls);
  }
}

monitor_scope::~monitor_scope() {
  if (previous_workers_ == 0) running_calls.fetch_sub(1);
  call_workers = previous_workers_;
  current_monitor = previous_;
}

bool monitored() { return current_monitor != nullptr; }

void check_stop() {
  if (current_monitor && current_monitor->stop_requested()) throw operation_stopped();
}

bool stop_requested_now() noexcept {
  try {
    return current_monitor && current_monitor->stop_requested();
  } catch (...) {
    return true;
  }
}

void report_progress(std::size_t done, std::size_t total) {
  if (!current_monitor || muted_depth > 0) return;
  if (!current_monitor->progress(done, total)) throw operation_stopped();
}

progress_muted::progress_muted() { ++muted_depth; }
progress_muted::~progress_muted() { --muted_depth; }

void set_worker_limit(int workers) {
  limit.store(std::max(0, workers));
  // The calling thread's own OpenMP setting follows, so that OpenMP-aware
  // tools (threadpoolctl) report the count that was set.
  if (workers > 0) omp_set_num_threads(workers);
}
int worker_limit() { return limit.load(); }

int available_workers() {
  // Fixed for the length of a monitored call, so that every loop of one
  // operation sizes its per-worker scratch for the same team.
  return call_workers > 0 ? call_workers : thread_cap();
}

}  // namespace korvane
