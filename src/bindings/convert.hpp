#pragma once
// Conversion helpers shared by every binding unit: NumPy inputs as read-only
// core views, and the three kinds of returned arrays (internal views, fresh
// arrays, copied arrays).

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/array2d.hpp"
#include "base/array3d.hpp"
#include "base/buffer.hpp"
#include "bindings/integers.hpp"

namespace korvane::bindings {

namespace nb = nanobind;

// Read-only C-contiguous NumPy inputs; other dtypes and layouts are converted
// into a temporary copy by nanobind's implicit-conversion pass.
template <class T>
using input_matrix = nb::ndarray<nb::numpy, const T, nb::shape<-1, -1>, nb::c_contig, nb::device::cpu>;
template <class T>
using input_vector = nb::ndarray<nb::numpy, const T, nb::shape<-1>, nb::c_contig, nb::device::cpu>;

// What such an input may be, as type checkers see it: any real NumPy array
// (the text of generated signatures).
inline constexpr const char* real_array_text = "numpy.typing.NDArray[numpy.floating | numpy.integer | numpy.bool_]";

// Arrays returned to Python (always writable).
template <class T>
using numpy_array = nb::ndarray<nb::numpy, T>;

// A core view of an input, for the length of the full expression that
// takes it (as_view(x) passed straight to a core call). NumPy allows
// C-contiguous arrays whose elements are not aligned to their type (a view
// at an odd byte offset of a buffer); the kernels load whole elements, so
// such an array is copied to aligned memory first.
template <class T>
struct input_view {
  shared_buffer<T> aligned_copy;
  matrix_view<T> view;
  operator matrix_view<T>() const { return view; }
};

template <class T>
input_view<T> as_view(const input_matrix<T>& a) {
  const T* data = a.data();
  if (reinterpret_cast<std::uintptr_t>(data) % alignof(T) == 0) return {{}, {data, a.shape(0), a.shape(1)}};
  const std::size_t count = checked_mul(a.shape(0), a.shape(1), array2d_overflow_message);
  shared_buffer<T> copy = allocate_uninitialized<T>(count);
  std::memcpy(static_cast<void*>(copy.get()), static_cast<const void*>(data), count * sizeof(T));
  const T* aligned = copy.get();
  return {std::move(copy), {aligned, a.shape(0), a.shape(1)}};
}

// The same for a 1-D input, as a span.
template <class T>
struct input_span {
  shared_buffer<T> aligned_copy;
  std::span<const T> span;
  operator std::span<const T>() const { return span; }
};

template <class T>
input_span<T> as_span(const input_vector<T>& a) {
  const T* data = a.data();
  const std::size_t count = a.shape(0);
  if (reinterpret_cast<std::uintptr_t>(data) % alignof(T) == 0) return {{}, {data, count}};
  shared_buffer<T> copy = allocate_uninitialized<T>(count);
  std::memcpy(static_cast<void*>(copy.get()), static_cast<const void*>(data), count * sizeof(T));
  const T* aligned = copy.get();
  return {std::move(copy), {aligned, count}};
}

namespace detail {

// NumPy wants a non-null pointer even for zero elements.
template <class T>
T* non_null(T* p) {
  alignas(64) static T empty_placeholder[1]{};
  return p ? p : empty_placeholder;
}

template <class Holder>
nb::capsule owning_capsule(Holder&& holder) {
  auto* heap = new std::decay_t<Holder>(std::forward<Holder>(holder));
  return nb::capsule(heap, [](void* p) noexcept { delete static_cast<std::decay_t<Holder>*>(p); });
}

template <class T, std::size_t N>
numpy_array<T> wrap(T* data, const std::array<std::size_t, N>& shape, nb::handle owner) {
  return numpy_array<T>(non_null(data), N, shape.data(), owner);
}

}  // namespace detail

// Fresh arrays: the core's result buffer is handed over without copying.
template <class T>
numpy_array<T> fresh_array(array2d<T>&& a) {
  const std::array<std::size_t, 2> shape{a.rows(), a.cols()};
  T* data = a.data();
  nb::capsule owner = detail::owning_capsule(a.buffer());
  a = array2d<T>();
  return detail::wrap(data, shape, owner);
}

template <class T>
numpy_array<T> fresh_array(array3d<T>&& a) {
  const std::array<std::size_t, 3> shape = a.shape();
  T* data = a.data();
  nb::capsule owner = detail::owning_capsule(a.buffer());
  a = array3d<T>();
  return detail::wrap(data, shape, owner);
}

template <class T, class Allocator>
numpy_array<T> fresh_array(std::vector<T, Allocator>&& v) {
  const std::array<std::size_t, 1> shape{v.size()};
  auto holder = std::make_unique<std::vector<T, Allocator>>(std::move(v));
  T* data = holder->data();
  nb::capsule owner = detail::owning_capsule(std::shared_ptr<std::vector<T, Allocator>>(std::move(holder)));
  return detail::wrap(data, shape, owner);
}

// Internal views: zero-copy and writable. The owner keeps both the parent
// Python object and the exact buffer alive, so a view outlives a later
// replacement of the parent's storage without touching freed memory.
// `offset` (in elements) selects a part of the buffer, e.g. one row.
template <class T, std::size_t N>
numpy_array<T> internal_view(const shared_buffer<T>& buffer, const std::array<std::size_t, N>& shape,
                             nb::handle parent, std::size_t offset = 0) {
  nb::object owner = nb::make_tuple(nb::borrow(parent), detail::owning_capsule(buffer));
  return detail::wrap(buffer ? buffer.get() + offset : nullptr, shape, owner);
}

template <class T>
numpy_array<T> internal_view(const array2d<T>& a, nb::handle parent) {
  return internal_view(a.buffer(), std::array<std::size_t, 2>{a.rows(), a.cols()}, parent);
}

// Arrays whose values are stored as int8 (a scan's samples, label values).
// An int8 array is taken as it is; any other integer, bool or float dtype
// (and any sequence NumPy turns into one) only when every value is an
// integer in -128..127, so nothing is wrapped or truncated on the way in.
// ValueError names the argument, the dtype and the first value that does
// not fit; TypeError another dtype or number of dimensions. Both copy.
array2d<std::int8_t> int8_matrix(nb::handle value, const char* argument);
std::vector<std::int8_t> int8_values(nb::handle value, const char* argument);

// A scan's per-signal array in the grid form lab code holds it: samples as
// (nlines, cols, scanlen), labels as (nlines, cols). Given an array of
// `grid_ndim` dimensions whose first two extents are the header's nlines and
// cols, the rows a scan stores (line by line, nlines * cols of them); any
// other array or object as it is, for int8_matrix or int8_values to take or
// refuse. ValueError when the grid disagrees with nlines and cols.
nb::object rows_of_grid(nb::handle value, const char* argument, std::size_t grid_ndim, std::int64_t nlines,
                        std::int64_t cols);

// Copied arrays: independent of the core object.
template <class T, std::size_t N>
numpy_array<T> copied_array(const T* data, const std::array<std::size_t, N>& shape) {
  std::size_t count = 1;
  for (std::size_t extent : shape) count *= extent;
  shared_buffer<T> copy = allocate_uninitialized<T>(count);
  T* target = copy.get();
  std::copy_n(data, count, target);
  return detail::wrap(target, shape, detail::owning_capsule(std::move(copy)));
}

}  // namespace korvane::bindings
