/*
 * Keeps decompressed blocks in least-recently-used order: find moves a hit to the front of order_,
 * and insert drops any older copy, adds the block at the front, then evicts from the back until
 * held_ fits budget_. evict_beyond_budget expects its caller to hold mutex_.
 */
#include "io/chunk_cache.hpp"

namespace korvane {

cached_block chunk_cache::find(std::size_t block) {
  const std::lock_guard lock(mutex_);
  const auto found = index_.find(block);
  if (found == index_.end()) return nullptr;
  // splice moves the node without invalidating the iterators that index_ stores.
  order_.splice(order_.begin(), order_, found->second);
  return found->second->second;
}

void chunk_cache::insert(std::size_t block, cached_block bytes) {
  // An oversized block would first push every other block out and then be evicted itself.
  if (!bytes || bytes->size() > budget_) return;
  const std::lock_guard lock(mutex_);
  if (const auto found = index_.find(block); found != index_.end()) {
    held_ -= found->second->second->size();
    order_.erase(found->second);
    index_.erase(found);
  }
  held_ += bytes->size();
  order_.emplace_front(block, std::move(bytes));
  index_[block] = order_.begin();
  evict_beyond_budget();
}

void chunk_cache::evict_beyond_budget() {
  while (held_ > budget_ && !order_.empty()) {
    held_ -= order_.back().second->size();
    index_.erase(order_.back().first);
    order_.pop_back();
  }
}

void chunk_cache::clear() {
  const std::lock_guard lock(mutex_);
  order_.clear();
  index_.clear();
  held_ = 0;
}

std::size_t chunk_cache::held_bytes() const {
  const std::lock_guard lock(mutex_);
  return held_;
}

}  // namespace korvane
