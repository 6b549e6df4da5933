#include "bindings/release.hpp"

#include <Python.h>

#include "io/h5_context.hpp"

namespace korvane::bindings {
namespace {

// Signal handlers run on the main thread only; elsewhere there is nothing to poll.
bool on_main_thread() {
  static const unsigned long main_ident =
      nb::cast<unsigned long>(nb::module_::import_("threading").attr("main_thread")().attr("ident"));
  return PyThread_get_thread_ident() == main_ident;
}

// Often enough to stop well within a tenth of a second, rarely enough that
// taking the lock costs nothing measurable.
constexpr auto poll_interval = std::chrono::milliseconds(10);

}  // namespace

python_monitor::python_monitor(nb::handle progress)
    : progress_(progress.is_none() ? nb::handle() : progress),
      main_thread_(on_main_thread()),
      next_poll_(std::chrono::steady_clock::now() + poll_interval) {}

bool python_monitor::stop_requested() {
  if (!main_thread_ || error_) return static_cast<bool>(error_);
  const auto now = std::chrono::steady_clock::now();
  if (now < next_poll_) return false;
  next_poll_ = now + poll_interval;
  // A signal handler is Python code too: none runs under korvane's own locks.
  const h5_library_released unlocked;
  nb::gil_scoped_acquire locked;
  if (PyErr_CheckSignals() == 0) return false;
  error_.emplace();
  return true;
}

bool python_monitor::progress(std::size_t done, std::size_t total) {
  if (!progress_.is_valid()) return true;
  // The callback may wait for other threads' file calls (a thread pool
  // doing I/O): it runs with the library lock released.
  const h5_library_released unlocked;
  nb::gil_scoped_acquire locked;
  try {
    progress_(done, total);
  } catch (nb::python_error& e) {
    error_.emplace(std::move(e));
    return false;
  }
  return true;
}

void python_monitor::raise() {
  if (error_) throw std::move(*error_);
  PyErr_SetNone(PyExc_KeyboardInterrupt);
  throw nb::python_error();
}

void check_progress_argument(nb::handle progress) {
  if (!progress.is_none() && !PyCallable_Check(progress.ptr()))
    throw nb::type_error("progress must be None or a callable taking (done, total)");
}

void raise_pending_signals() {
  if (PyErr_CheckSignals() != 0) throw nb::python_error();
}

sam_scan& loaded(sam_scan& scan) {
  if (scan.loaded()) return scan;
  on_snapshot(scan, [](sam_scan&) {});
  return scan;
}

}  // namespace korvane::bindings
