#pragma once
// Heavy calls run without the interpreter lock. The rule that keeps them
// memory-safe when Python threads use the same objects at once:
//
//   code running without the lock touches no Python object and no bound
//   C++ object, only a snapshot taken while the lock was held (copied
//   header, labels and lists; shared sample buffers and deferred sources)
//   and its own results; the bound object is changed only after the lock
//   is taken back, in one step.
//
// So readers never see freed memory or a half-replaced member, an in-place
// operation appears all at once, and when two threads change one object at
// the same time the change committed last is the one that remains. Writes
// through NumPy views into a shared buffer race like writes into any NumPy
// array shared between threads: they change values, never memory layout.

#include <nanobind/nanobind.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/monitor.hpp"
#include "core/sam_scan.hpp"

namespace korvane::bindings {

namespace nb = nanobind;

// The monitor of a call running without the lock: on the main thread it
// looks for pending signals (Ctrl-C) every few milliseconds, and it hands
// progress to an optional Python callable, each time holding the lock for a
// moment. A Python error raised by either stops the operation; raise()
// passes it on once the lock is back.
class python_monitor final : public operation_monitor {
 public:
  // Constructed with the lock held; `progress` is None or a callable.
  explicit python_monitor(nb::handle progress);
  bool stop_requested() override;
  bool progress(std::size_t done, std::size_t total) override;
  [[noreturn]] void raise();

 private:
  nb::handle progress_;
  bool main_thread_;
  std::chrono::steady_clock::time_point next_poll_;
  std::optional<nb::python_error> error_;
};

// TypeError unless `progress` is None or callable (before any work starts).
void check_progress_argument(nb::handle progress);

// Runs fn() without the interpreter lock, under a python_monitor. fn must
// not touch Python objects or bound objects (see above); results are
// converted by the caller after this returns.
template <class Fn>
auto released(Fn&& fn, nb::handle progress = nb::none()) -> decltype(fn()) {
  using result = decltype(fn());
  python_monitor monitor(progress);
  bool stopped = false;
  std::conditional_t<std::is_void_v<result>, bool, std::optional<result>> value{};
  {
    nb::gil_scoped_release unlocked;
    monitor_scope scope(monitor);
    try {
      if constexpr (std::is_void_v<result>) {
        fn();
      } else {
        value.emplace(fn());
      }
    } catch (const operation_stopped&) {
      stopped = true;
    }
  }
  if (stopped) monitor.raise();
  if constexpr (!std::is_void_v<result>) return std::move(*value);
}

// fn(snapshot) without the lock, on a loaded snapshot of `scan`; a deferred
// load it needed is kept by the scan afterwards.
template <class Fn>
auto on_snapshot(sam_scan& scan, Fn&& fn, nb::handle progress = nb::none()) {
  sam_scan snapshot = scan.snapshot();
  const sample_source* source = scan.source();
  if constexpr (std::is_void_v<decltype(fn(snapshot))>) {
    released([&] { snapshot.ensure_loaded(); fn(snapshot); }, progress);
    scan.adopt_loaded_samples(snapshot, source);
  } else {
    auto result = released([&] { snapshot.ensure_loaded(); return fn(snapshot); }, progress);
    scan.adopt_loaded_samples(snapshot, source);
    return result;
  }
}

// Called by an in-place operation after its work and before it commits
// the result: a Ctrl-C that arrived meanwhile is raised now, with the object
// still unchanged, rather than right after the change (an interrupted call
// must leave its object as it was).
void raise_pending_signals();

// An in-place operation: fn changes a snapshot without the lock, which then
// replaces the scan in one step.
template <class Fn>
void in_place(sam_scan& scan, Fn&& fn) {
  sam_scan snapshot = scan.snapshot();
  released([&] { snapshot.ensure_loaded(); fn(snapshot); });
  raise_pending_signals();
  scan = std::move(snapshot);
}

// Completes a deferred load without the lock; returns the scan.
sam_scan& loaded(sam_scan& scan);

}  // namespace korvane::bindings
