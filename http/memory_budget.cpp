/*
 * Counts request and answer memory for one server in a total and, while a share is set, per client
 * address, all under one mutex. reserve() and force() add to both counts and hand back a
 * Reservation, which later returns exactly those bytes through give_back() when it is released,
 * assigned over or destroyed.
 */
#include "http/memory_budget.h"

#include <algorithm>
#include <utility>

namespace lockwell::http {

Reservation::Reservation(Reservation&& other) noexcept
    : budget_(other.budget_), bytes_(std::exchange(other.bytes_, 0)), from_(other.from_) {}

Reservation& Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    // Gives back what this held before taking over other's bytes, so assigning over a live
    // reservation leaves nothing counted twice.
    release();
    budget_ = other.budget_;
    bytes_ = std::exchange(other.bytes_, 0);
    from_ = other.from_;
  }
  return *this;
}

void Reservation::release() {
  if (bytes_ > 0) budget_->give_back(std::exchange(bytes_, 0), from_);
}

std::size_t address_share_bytes(std::size_t total, std::size_t largest, bool capped_per_address) {
  if (!capped_per_address) return 0;
  // With a 256 MiB total and 10 MiB largest: max(64, 10) = 64 MiB; with 8 MiB total and 10 MiB
  // largest: min(8, 10) = 8.
  return std::min(total, std::max(total / 4, largest));
}

bool MemoryBudget::reserve(std::size_t bytes, const boost::asio::ip::address& from,
                           Reservation& into) {
  if (bytes == 0) return true;
  {
    std::lock_guard lock(mutex_);
    // min() keeps the subtraction from wrapping once force() has pushed reserved_ past total_.
    if (bytes > total_ - std::min(reserved_, total_)) return false;
    if (share_ > 0) {
      const auto held = by_address_.find(from);
      const std::size_t by_from = held == by_address_.end() ? 0 : held->second;
      if (bytes > share_ - std::min(by_from, share_)) return false;
      by_address_[from] = by_from + bytes;
    }
    reserved_ += bytes;
  }
  // Outside the lock: `into` gives back what it held, which takes the lock.
  into = Reservation(*this, bytes, from);
  return true;
}

void MemoryBudget::force(std::size_t bytes, const boost::asio::ip::address& from,
                         Reservation& into) {
  if (bytes == 0) return;
  {
    std::lock_guard lock(mutex_);
    if (share_ > 0) by_address_[from] += bytes;
    reserved_ += bytes;
  }
  into = Reservation(*this, bytes, from);
}

std::size_t MemoryBudget::reserved() const {
  std::lock_guard lock(mutex_);
  return reserved_;
}

std::size_t MemoryBudget::addresses_holding() const {
  std::lock_guard lock(mutex_);
  return by_address_.size();
}

void MemoryBudget::give_back(std::size_t bytes, const boost::asio::ip::address& from) {
  std::lock_guard lock(mutex_);
  reserved_ -= bytes;
  if (share_ == 0) return;
  const auto held = by_address_.find(from);
  if (held == by_address_.end()) return;  // cannot be: every reservation was counted here
  held->second -= bytes;
  // An emptied entry is erased, so addresses_holding() counts only addresses still holding bytes.
  if (held->second == 0) by_address_.erase(held);
}

}  // namespace lockwell::http
