#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace korvane {

// Shared element storage. Arrays own one of these; internal views handed to
// Python hold another reference, so replacing an array's storage never frees
// memory that a view still points at.
template <class T>
using shared_buffer = std::shared_ptr<T[]>;

// The standard library's array allocation does not check that count
// elements fit in the address space (it wraps and writes past a small
// block), so counts from outside are refused here as unallocatable.
template <class T>
void require_allocatable(std::size_t count) {
  if (count > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(T)) throw std::bad_alloc();
}

// Zero-filled storage; empty arrays have no buffer.
template <class T>
shared_buffer<T> allocate_zeroed(std::size_t count) {
  if (count == 0) return {};
  require_allocatable<T>(count);
  return std::make_shared<T[]>(count);
}

// Buffers of many megabytes ask for transparent huge pages, as NumPy does
// for its arrays: with 4 KiB pages the first-touch faults cost more than
// filling a fresh result. Only advice; failures are ignored.
inline void advise_huge_pages(void* data, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::size_t threshold = std::size_t{4} << 20;
  const long page = sysconf(_SC_PAGESIZE);
  if (bytes < threshold || page <= 0) return;
  const auto mask = static_cast<std::uintptr_t>(page) - 1;
  const auto address = reinterpret_cast<std::uintptr_t>(data);
  const auto first_page = (address + mask) & ~mask;
  madvise(reinterpret_cast<void*>(first_page), address + bytes - first_page, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

template <class T>
struct is_complex : std::false_type {};
template <class T>
struct is_complex<std::complex<T>> : std::true_type {};

// Storage the caller overwrites completely before anyone reads it.
template <class T>
shared_buffer<T> allocate_uninitialized(std::size_t count) {
  if (count == 0) return {};
  require_allocatable<T>(count);
  if constexpr (is_complex<T>::value) {
    // std::complex's default constructor writes zeros, which for a result of
    // hundreds of megabytes is a serial pass as long as the work itself. Its
    // layout is that of two values of its part type (real, then imaginary),
    // so the storage is allocated as those and used as complex numbers.
    using part = typename T::value_type;
    const shared_buffer<part> parts = allocate_uninitialized<part>(2 * count);
    return shared_buffer<T>(parts, reinterpret_cast<T*>(parts.get()));
  } else {
    shared_buffer<T> buffer = std::make_shared_for_overwrite<T[]>(count);
    advise_huge_pages(buffer.get(), count * sizeof(T));
    return buffer;
  }
}

// An allocator whose value-less construction leaves elements indeterminate,
// for vectors of numbers that are written in full right after they are sized
// (a plain vector would first fill them with zeros).
template <class T>
struct uninitialized_allocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = uninitialized_allocator<U>;
  };
  uninitialized_allocator() = default;
  template <class U>
  uninitialized_allocator(const uninitialized_allocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

template <class T>
using uninitialized_vector = std::vector<T, uninitialized_allocator<T>>;

}  // namespace korvane
