#pragma once
// Decompressed blocks of rows kept between reads of an open file, the least
// recently used dropped first once their bytes pass a budget. Shared by the
// threads reading through one handle; a block handed out stays valid for its
// holder after the cache dropped it.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvane {

using cached_block = std::shared_ptr<const std::vector<unsigned char>>;

class chunk_cache {
 public:
  explicit chunk_cache(std::size_t budget_bytes) : budget_(budget_bytes) {}

  // The block, marked as the most recently used; null when absent.
  cached_block find(std::size_t block);
  // Keeps the block (replacing an older copy), then drops the least recently
  // used ones until the budget holds. A block larger than the budget is not kept.
  void insert(std::size_t block, cached_block bytes);
  void clear();

  std::size_t budget() const noexcept { return budget_; }
  std::size_t held_bytes() const;

 private:
  using entry = std::pair<std::size_t, cached_block>;
  void evict_beyond_budget();

  std::size_t budget_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  std::list<entry> order_;  // most recently used first
  std::unordered_map<std::size_t, std::list<entry>::iterator> index_;
};

}  // namespace korvane
