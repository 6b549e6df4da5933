#include "base/monitor.hpp"

#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane {
namespace {

thread_local operation_monitor* current_monitor = nullptr;
thread_local int muted_depth = 0;
// Set for the length of a monitored call: its share of the workers.
thread_local int call_workers = 0;

std::atomic<int> limit{0};
std::atomic<int> running_calls{0};

// Set in a forked child whose thread could not give its workers back before
// the fork: its pool names threads the child does not have, and a team
// asked of it would wait for them forever, so it runs its loops alone.
thread_local bool team_lost_in_fork = false;

int thread_cap() {
  if (team_lost_in_fork) return 1;
  const int openmp = std::min(omp_get_max_threads(), max_worker_limit());
  const int setting = limit.load(std::memory_order_relaxed);
  return std::max(1, setting > 0 ? std::min(setting, openmp) : openmp);
}

// The largest team this thread has started; its workers stay in the
// OpenMP pool, so teams up to this size start without creating threads.
thread_local int started_team = 1;

// Whether this thread gave its workers back before its last fork.
thread_local bool workers_released_for_fork = false;

// A child of fork has only the thread that called it. The OpenMP runtime
// keeps the workers of each thread that started a team in a pool; in the
// child that pool names threads that no longer exist, and the child's first
// parallel loop would wait for them forever. So before every fork the
// forking thread hands its workers back (the standard
// omp_pause_resource_all, which the runtime refuses inside a parallel
// region), and parent and child both start a fresh team on their next loop.
void release_workers_before_fork() noexcept {
  workers_released_for_fork = !omp_in_parallel() && omp_pause_resource_all(omp_pause_soft) == 0;
  if (workers_released_for_fork) started_team = 1;
}

void after_fork_in_child() noexcept {
  if (!workers_released_for_fork) team_lost_in_fork = true;
  // Calls that ran on other threads of the parent do not exist here.
  running_calls.store(call_workers > 0 ? 1 : 0);
}

void handle_forks_once() {
  static const bool registered = pthread_atfork(release_workers_before_fork, nullptr, after_fork_in_child) == 0;
  (void)registered;
}

// Creates `extra` threads that wait until all exist and then end: how many
// of them the system let us create. The OpenMP runtime cannot report a
// failed thread creation (it ends the process), so a team is only asked
// for once threads of that number were seen to start.
int threads_that_start(int extra) {
  std::mutex mutex;
  std::condition_variable all_created;
  bool release = false;
  std::vector<pthread_t> created;
  created.reserve(static_cast<std::size_t>(extra));
  struct waiter {
    std::mutex* mutex;
    std::condition_variable* cv;
    bool* release;
  } shared{&mutex, &all_created, &release};
  const auto wait = [](void* arg) -> void* {
    auto* w = static_cast<waiter*>(arg);
    std::unique_lock<std::mutex> lock(*w->mutex);
    w->cv->wait(lock, [w] { return *w->release; });
    return nullptr;
  };
  for (int i = 0; i < extra; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, wait, &shared) != 0) break;
    created.push_back(thread);
  }
  {
    const std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  all_created.notify_all();
  for (pthread_t thread : created) pthread_join(thread, nullptr);
  return static_cast<int>(created.size());
}

// A team of `wanted` workers for this thread, started now unless one as
// large was started before; fewer (down to the calling thread alone) when
// the system cannot create that many threads.
int ready_team(int wanted) {
  if (wanted <= started_team || omp_in_parallel()) return wanted;
  handle_forks_once();
  const int team = 1 + threads_that_start(wanted - 1);
  if (team < wanted) return team;  // asked again next time: memory may come back
#pragma omp parallel num_threads(team)
  {
  }
  started_team = team;
  return team;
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

int max_worker_limit() {
  static const int bound = 4 * static_cast<int>(std::max(1u, std::min(std::thread::hardware_concurrency(), 1u << 20)));
  return bound;
}

void set_worker_limit(int workers) {
  workers = std::min(workers, max_worker_limit());
  limit.store(std::max(0, workers));
  // The calling thread's own OpenMP setting follows, so that OpenMP-aware
  // tools (threadpoolctl) report the count that was set.
  if (workers > 0) omp_set_num_threads(workers);
  start_workers();
}
int worker_limit() { return limit.load(); }

int available_workers() {
  // Fixed for the length of a monitored call, so that every loop of one
  // operation sizes its per-worker scratch for the same team.
  return ready_team(call_workers > 0 ? call_workers : thread_cap());
}

void start_workers() { ready_team(thread_cap()); }

}  // namespace korvane
