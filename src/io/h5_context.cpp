#include "io/h5_context.hpp"

namespace korvane {

void silence_hdf5_errors() {
  // The thread-safe library keeps one error stack, and so one printing
  // setting, per thread: every thread that calls into it turns it off.
  thread_local bool silenced = false;
  if (silenced) return;
  H5::Exception::dontPrint();
  silenced = true;
}

}  // namespace korvane
