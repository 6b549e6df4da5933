#pragma once
// Long operations look up between blocks of work (rows, chunks, files)
// whether they should stop, and report how far they are. The host that
// runs them installs a monitor on its thread for the length of a call; the
// core knows nothing about signals, interpreters or callbacks.

#include <cstddef>
#include <exception>

namespace korvane {

// Thrown on the calling thread, between blocks, when the monitor asks the
// operation to stop. The monitor knows why and reports it to its caller;
// everything on the way out unwinds as for any other failure (temporary
// files removed, objects unchanged).
class operation_stopped : public std::exception {
 public:
  const char* what() const noexcept override { return "operation stopped"; }
};

class operation_monitor {
 public:
  virtual ~operation_monitor() = default;
  // Whether to stop now. Called often; should answer quickly.
  virtual bool stop_requested() = 0;
  // `done` of `total` units finished; false asks the operation to stop.
  virtual bool progress(std::size_t done, std::size_t total) = 0;
};

// Installs `monitor` on the calling thread while in scope (scopes nest; the
// innermost one counts). Also counts the heavy calls running at once, which
// share the row-loop workers between them.
class monitor_scope {
 public:
  explicit monitor_scope(operation_monitor& monitor);
  ~monitor_scope();
  monitor_scope(const monitor_scope&) = delete;
  monitor_scope& operator=(const monitor_scope&) = delete;

 private:
  operation_monitor* previous_;
  int previous_workers_;
};

// Whether a monitor is installed on this thread (loops then work in blocks).
bool monitored();
// Throws operation_stopped when the monitor asks to stop; free without one.
void check_stop();
// The same question without throwing, for the calling thread inside a
// parallel region (a failing monitor counts as a stop).
bool stop_requested_now() noexcept;
// Reports progress to the monitor (nothing without one or while muted);
// throws operation_stopped when it asks to stop.
void report_progress(std::size_t done, std::size_t total);

// Progress of nested steps (the reads of a conversion, for instance) stays
// unreported while one of these is in scope: only the outer operation counts.
class progress_muted {
 public:
  progress_muted();
  ~progress_muted();
  progress_muted(const progress_muted&) = delete;
  progress_muted& operator=(const progress_muted&) = delete;
};

// ---- worker count

// The largest worker count a caller may set: four per core.
int max_worker_limit();
// The process-wide worker limit of row loops; 0 (the default) means the
// OpenMP default. Values below 0 are taken as 0, values above
// max_worker_limit() as that bound. A positive limit also becomes the
// calling thread's OpenMP setting, and its workers are started at once.
void set_worker_limit(int workers);
int worker_limit();
// Workers a row loop on this thread may use: the limit, never more than the
// calling thread's OpenMP setting (omp_get_max_threads, which threadpoolctl
// adjusts), and, inside a monitored call, the share of this call among all
// heavy calls running at once, fixed when the call began. A team of that
// size is started on this thread before the answer is given, so loops never
// create threads; when the system cannot create them all, the answer is the
// number it could (at least the calling thread), and the runtime is never
// asked for a team it cannot start.
int available_workers();
// Starts the calling thread's team for the current setting ahead of the
// first loop that needs it.
void start_workers();

}  // namespace korvane
