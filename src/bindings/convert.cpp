/*
 * Converts Python values into int8 core arrays. int8_matrix and int8_values first try an exact
 * nanobind cast and use checked_int8_array only when that fails. It checks the number of
 * dimensions, the dtype kind and the value range before it yields a C-contiguous int8 array.
 * rows_of_grid runs before them: it flattens a grid whose first two extents match the header and
 * passes anything else through untouched.
 */
#include "bindings/convert.hpp"

#include <nanobind/stl/string.h>

#include <string>

namespace korvane::bindings {
namespace {

std::string text_of(nb::handle object) { return nb::cast<std::string>(nb::str(object)); }

// `value` as a C-contiguous int8 NumPy array of `ndim` dimensions, checked
// as int8_matrix describes.
nb::object checked_int8_array(nb::handle value, std::size_t ndim, const char* argument) {
  const nb::module_ np = nb::module_::import_("numpy");
  const nb::object array = np.attr("asarray")(value);
  const auto dims = nb::cast<std::size_t>(array.attr("ndim"));
  const nb::object dtype = array.attr("dtype");
  // Dimensions are checked before the dtype, so a 3-D grid gets the reshape hint whatever its
  // values.
  if (dims != ndim) {
    // Samples are often held as a grid; where it cannot be taken, say how to give the rows.
    const char* hint = ndim == 2 && dims == 3 ? ": reshape to (nlines * cols, scanlen)" : "";
    throw nb::type_error((std::string(argument) + " must be a " + std::to_string(ndim) + "-D array, not " +
                          std::to_string(dims) + "-D" + hint)
                             .c_str());
  }
  const std::string kind = nb::cast<std::string>(dtype.attr("kind"));
  // An int8 array is only made contiguous, never scanned value by value.
  if (kind == "i" && nb::cast<std::size_t>(dtype.attr("itemsize")) == 1)
    return np.attr("ascontiguousarray")(array);
  // NumPy kind codes: b bool, i signed, u unsigned, f float. Complex, object and string arrays get
  // TypeError.
  if (kind != "b" && kind != "i" && kind != "u" && kind != "f")
    throw nb::type_error((std::string(argument) + " must hold integers, not values of dtype " + text_of(dtype)).c_str());
  // Comparisons only: NaN fails every one of them, and nothing warns.
  const nb::object logical_and = np.attr("logical_and");
  nb::object fits = logical_and(np.attr("greater_equal")(array, -128), np.attr("less_equal")(array, 127));
  // Floats must also equal their truncation: 3.0 passes, 3.5 fails.
  if (kind == "f") fits = logical_and(fits, np.attr("equal")(array, np.attr("trunc")(array)));
  // PyObject_IsTrue returns -1 with a Python error set, which is rethrown.
  const int all_fit = PyObject_IsTrue(fits.attr("all")().ptr());
  if (all_fit < 0) throw nb::python_error();
  if (!all_fit) {
    // A boolean mask keeps the failing values in C order, so [5, 200, -300] names 200.
    const nb::object first = array[np.attr("logical_not")(fits)][0];
    throw nb::value_error((std::string(argument) + ": value " + text_of(first) + " (dtype " + text_of(dtype) +
                           ") is not an integer in the int8 range -128..127")
                              .c_str());
  }
  // Casting only after every value is known to fit means that nothing wraps.
  return array.attr("astype")("int8", nb::arg("order") = "C");
}

std::string grid_text(std::int64_t nlines, std::int64_t cols) {
  return std::to_string(nlines) + " x " + std::to_string(cols);
}

}  // namespace

nb::object rows_of_grid(nb::handle value, const char* argument, std::size_t grid_ndim, std::int64_t nlines,
                        std::int64_t cols) {
  const nb::object array = nb::module_::import_("numpy").attr("asarray")(value);
  // The original object is returned, not the asarray result, so the int8 functions convert it
  // themselves.
  if (nb::cast<std::size_t>(array.attr("ndim")) != grid_ndim) return nb::borrow(value);
  const nb::tuple shape = nb::cast<nb::tuple>(array.attr("shape"));
  const auto lines = nb::cast<std::int64_t>(shape[0]);
  const auto columns = nb::cast<std::int64_t>(shape[1]);
  if (lines != nlines || columns != cols)
    throw nb::value_error((std::string(argument) + ": a grid of shape " + text_of(shape) + " holds " +
                           grid_text(lines, columns) + " signals, the header's nlines x scanspline is " +
                           grid_text(nlines, cols))
                              .c_str());
  nb::list rows;
  // Rows become (lines*cols, remaining extents): (200, 4, 1000) gives (800, 1000), and labels
  // (200, 4) give (800,).
  rows.append(lines * columns);  // the sizes of an existing array: the product cannot overflow
  for (std::size_t axis = 2; axis < grid_ndim; ++axis) rows.append(shape[axis]);
  return array.attr("reshape")(nb::tuple(rows));
}

array2d<std::int8_t> int8_matrix(nb::handle value, const char* argument) {
  input_matrix<std::int8_t> matrix;
  // With conversion off, only an array that already matches is cast; anything else is checked
  // first, so nanobind's implicit conversion never truncates.
  if (!nb::try_cast(value, matrix, false)) matrix = nb::cast<input_matrix<std::int8_t>>(checked_int8_array(value, 2, argument));
  // The result owns its copy and is independent of the Python array.
  return array2d<std::int8_t>::copy_of(as_view(matrix));
}

std::vector<std::int8_t> int8_values(nb::handle value, const char* argument) {
  input_vector<std::int8_t> vector;
  if (!nb::try_cast(value, vector, false)) vector = nb::cast<input_vector<std::int8_t>>(checked_int8_array(value, 1, argument));
  return std::vector<std::int8_t>(vector.data(), vector.data() + vector.size());
}

}  // namespace korvane::bindings
