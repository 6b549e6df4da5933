/*
 * Defines the `_korvane` module's entry point. It installs a translator that maps some standard
 * C++ exceptions to Python errors, then adds the thread-count functions and starts the default
 * worker team. After that it registers the classes, the preprocessing, utils and io submodules,
 * and the remaining helpers. `export_operation_forms` reads the forms that `record_forms`
 * collected during the earlier registrations, so it must run last.
 */
#include <nanobind/nanobind.h>

#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <typeinfo>

#include "base/monitor.hpp"
#include "bindings/diagnostics.hpp"
#include "bindings/operation.hpp"
#include "bindings/register.hpp"

namespace nb = nanobind;
using namespace korvane::bindings;

NB_MODULE(_korvane, m) {
  m.doc() = "Native back-end library for SAM (scanning acoustic microscopy) data processing.";

  // A failed explicit conversion inside a method is reported uniformly.
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    // A translator can only learn the exception's type by rethrowing it. Any type not caught below
    // leaves the lambda and goes on to nanobind's other translators.
    try {
      std::rethrow_exception(p);
    } catch (const std::bad_cast&) {
      PyErr_SetString(PyExc_RuntimeError, "bad cast");
    } catch (const std::bad_alloc&) {
      // The standard library's texts ("std::bad_alloc", "vector::reserve")
      // say nothing to a user.
      PyErr_SetString(PyExc_MemoryError, "not enough memory for the requested array");
    } catch (const std::length_error&) {
      // `std::length_error` comes from a size beyond what a container can hold, so it is reported
      // as a bad value rather than as missing memory.
      PyErr_SetString(PyExc_ValueError, "requested size is larger than this machine can hold");
    }
  });

  register_diagnostics(m);

  m.def(
      "set_num_threads",
      // Offered as a `given` so that a float or a string is named in one short
      // TypeError instead of the binding library's list of overloads.
      [](given<int> offered) {
        // `take` unpacks the kept argument or throws a TypeError that names the parameter `n`. So
        // a float, a string or an int too big for a C int never reaches the range checks.
        const int n = detail::take(std::move(offered), "set_num_threads", parameter{"n"});
        if (n < 1) throw nb::value_error("set_num_threads: n must be at least 1");
        // The upper bound is whatever `max_worker_limit` returns, which the message calls four
        // threads per core. For example, with 8 cores the bound is 32, so n = 40 is refused with
        // both numbers in the message.
        const int bound = korvane::max_worker_limit();
        if (n > bound)
          throw nb::value_error(("set_num_threads: n must be at most " + std::to_string(bound) +
                                 " (four threads per core), got " + std::to_string(n))
                                    .c_str());
        // Only reached for 1 <= n <= bound, so `set_worker_limit` never receives a value outside
        // that range.
        korvane::set_worker_limit(n);
      },
      nb::arg("n"),
      R"(Set the number of threads the row loops of every later call may use.

The setting holds for the whole process and for calls from every Python
thread. It is also the OpenMP thread count of the calling thread, so
``threadpoolctl`` reports it, and ``threadpoolctl.threadpool_limits`` can
lower it further for the thread that enters the limit. Calls running at the
same time from several Python threads share these threads among them instead
of each starting a full team. The default is OpenMP's: one thread per core,
or ``OMP_NUM_THREADS``. Results do not depend on the thread count.

The threads are started by this call (and for the default count when the
module is imported), so later calls never have to create them; when the
system cannot create them all, calls use as many as it could.

Parameters
----------
n : int
    Number of threads, at least 1 and at most four per core.

Returns
-------
None

Raises
------
ValueError
    If ``n`` is less than 1 or more than four per core.
TypeError
    If ``n`` is not an int (or does not fit in a C int).

Examples
--------
>>> before = kv.get_num_threads()
>>> kv.set_num_threads(1)
>>> kv.get_num_threads()
1
>>> kv.set_num_threads(before))");
  m.def(
      "get_num_threads", [] { return korvane::available_workers(); },
      R"(Number of threads a call's row loops would use if started now on this thread.

Returns
-------
int
    The setting of ``set_num_threads`` (or the OpenMP default), no more than
    the calling thread's OpenMP limit.

Examples
--------
>>> kv.get_num_threads() >= 1
True)");

  register_errors(m);

  // The default team exists before the first call needs it.
  korvane::start_workers();

  register_sam_header(m);
  register_sam_labels(m);
  register_sam_scan(m);
  register_sam_dataset(m);

  nb::module_ preprocessing = m.def_submodule(
      "preprocessing",
      "Signal preprocessing primitives operating on (n_signals, scanlen) float32 arrays.\n\n"
      "Every function returns a freshly computed float32 array of the same shape as ``data``.");
  register_preprocessing(preprocessing);

  nb::module_ utils = m.def_submodule("utils", "Utility functions for signal analysis.");
  register_utils(utils);

  nb::module_ io = m.def_submodule("io", "Reading and writing .h5sam / .h5samd files.");
  register_io(io);
  register_library_info(m);
  register_choices(m);
  register_testing(m);

  register_public_names(m);
  register_python_values(m);
  // Turns each recorded owner and name, with its copy and in-place forms, into one
  // `OperationForms` tuple in `_operations`. Forms recorded after this call would not appear
  // there.
  export_operation_forms(m);
}
