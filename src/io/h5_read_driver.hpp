#pragma once
// The file driver every reader opens files with: the library's plain POSIX
// reads, plus a look at each global heap collection before the library
// decodes it. A damaged collection (an object that claims no space at all)
// sends the library's decoder round the same bytes forever, holding the
// process-wide lock; this driver refuses such a collection instead, so the
// read fails with the library's usual error trail.
//
// The library passes a global heap's reads on as raw data reads, so the
// driver cannot tell a collection from the values of a dataset by the kind of
// read. It tells them apart by what the thread asked the library for: inside
// a `heap_free_read` the library reads values that refer to no heap, and the
// driver looks at none of the raw reads as a collection (a signal may well
// begin with a collection's signature). Everywhere else it looks at each raw
// read that starts like a collection.

#include <H5Cpp.h>

#include <cstddef>
#include <functional>
#include <string>

namespace korvane::h5 {

// File access properties for reading with that driver. Without `lock_file`
// the file is neither locked nor shared with the library's locked opens of
// the same file (the library refuses to share an open file between the two),
// through a second registration of the same driver; each such open is a file
// of its own, so that one made after a rewrite reads the file as it is now.
H5::FileAccPropList reading_access(bool lock_file = true);

// Marks a read of `dataset`'s values on this thread, for as long as it lives,
// as one that reads no global heap: when the values are numbers or
// fixed-length texts stored in the file itself (not a virtual dataset, whose
// reads open other datasets). For any other dataset it marks nothing.
class heap_free_read {
 public:
  explicit heap_free_read(const H5::DataSet& dataset);
  ~heap_free_read();
  heap_free_read(const heap_free_read&) = delete;
  heap_free_read& operator=(const heap_free_read&) = delete;

 private:
  bool marked_;
};

// Reads `count` bytes at a file offset into `out` (zeros beyond the end of
// the file, as the library reads them); false when the read failed.
using read_bytes = std::function<bool(unsigned long long offset, std::size_t count, unsigned char* out)>;

// Why the global heap collection of `collection_size` bytes at `address`
// cannot be decoded, or "" when it can: its objects, walked as the library
// walks them, must each move the walk on and end inside the collection.
// `length_size` is the file's width of sizes (4 or 8 bytes).
std::string heap_collection_fault(unsigned long long address, unsigned long long collection_size,
                                  unsigned length_size, const read_bytes& read);

}  // namespace korvane::h5
