#pragma once
// A stream of items through three steps, for chunked file I/O: the calling
// thread loads item i, any worker transforms it, and the calling thread
// stores it, loads and stores in item order. The calling thread alone may
// use a library that is not safe to call from other threads (HDF5, under a
// lock it holds), and it transforms items itself whenever it has nothing to
// load or store. Workers take the next loaded item as soon as they are free,
// so a worker slowed down by another process does not hold the rest up at a
// barrier, and loading and storing overlap the transforms of other items.

#include <omp.h>

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <vector>

#include "base/monitor.hpp"
#include "base/parallel.hpp"

namespace korvane {

// How a pipeline of `count` items runs: on how many threads, with how many
// items in flight at once (the slots the caller provides).
struct pipeline_plan {
  int threads;
  std::size_t window;
};

// One thread for a single item or inside another parallel region; otherwise
// the workers available, with enough items in flight that every worker finds
// a loaded item while the calling thread stores, and few enough to bound the
// memory of the slots.
inline pipeline_plan plan_pipeline(std::size_t count) {
  const int threads = omp_in_parallel() ? 1 : row_loop_threads(count, min_rows::chunks);
  return {threads, threads == 1 ? std::size_t{1} : 2 * static_cast<std::size_t>(threads) + 2};
}

// Runs load(i, slot), work(i, slot, worker) and store(i, slot) for i = 0 ..
// count-1 with slot = i % plan.window and worker < plan.threads (scratch of
// one worker is used by one item at a time). load and store run on the
// calling thread, in order, and may throw: the pipeline then ends after the
// transforms under way and rethrows on the calling thread. work must be
// noexcept and may run on any thread; an item's slot is not reused before
// the item is stored. Inside a monitored call a stop request ends the
// pipeline between items with operation_stopped.
template <class Load, class Work, class Store>
void ordered_pipeline(const pipeline_plan& plan, std::size_t count, Load&& load, Work&& work, Store&& store) {
  const std::size_t window = plan.window;
  const bool watch = monitored() && !omp_in_parallel();
  if (plan.threads == 1) {
    for (std::size_t i = 0; i < count; ++i) {
      if (watch) check_stop();
      load(i, i % window);
      work(i, i % window, 0);
      store(i, i % window);
    }
    if (watch) check_stop();
    return;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t loaded = 0;   // items loaded
  std::size_t claimed = 0;  // items a thread has begun to transform
  std::size_t stored = 0;   // items stored
  std::vector<std::size_t> finished(window, 0);  // per slot: 1 + the item transformed in it last
  bool ending = false;      // stop early: a failure or a stop request
  bool stopped = false;
  std::exception_ptr failure;

  // Transforms the next loaded item; the lock is held on entry and exit.
  const auto transform_next = [&](std::unique_lock<std::mutex>& lock) {
    const std::size_t i = claimed++;
    lock.unlock();
    work(i, i % window, static_cast<std::size_t>(omp_get_thread_num()));
    lock.lock();
    finished[i % window] = i + 1;
    changed.notify_all();
  };
  // Runs a step of the calling thread without the lock; false when it threw.
  const auto guarded = [&](std::unique_lock<std::mutex>& lock, auto&& step) {
    lock.unlock();
    try {
      step();
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    if (failure) {
      ending = true;
      changed.notify_all();
    }
    return !failure;
  };

  // The monitor may wait for the interpreter lock: never with ours held.
  const auto asks_to_stop = [](std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    const bool stop = stop_requested_now();
    lock.lock();
    return stop;
  };

#pragma omp parallel num_threads(plan.threads)
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (omp_get_thread_num() == 0) {
      while (stored < count && !ending) {
        if (stored < loaded && finished[stored % window] == stored + 1) {
          const std::size_t i = stored;
          if (!guarded(lock, [&] { store(i, i % window); })) break;
          ++stored;
          changed.notify_all();
        } else if (watch && asks_to_stop(lock)) {
          stopped = ending = true;
          changed.notify_all();
        } else if (loaded < count && loaded - stored < window) {
          const std::size_t i = loaded;
          if (!guarded(lock, [&] { load(i, i % window); })) break;
          ++loaded;
          changed.notify_all();
        } else if (claimed < loaded) {
          transform_next(lock);
        } else {
          changed.wait(lock);
        }
      }
    } else {
      while (!ending && claimed < count) {
        if (claimed < loaded) transform_next(lock);
        else changed.wait(lock);
      }
    }
  }
  if (failure) std::rethrow_exception(failure);
  if (stopped) throw operation_stopped();
  if (watch) check_stop();
}

}  // namespace korvane
