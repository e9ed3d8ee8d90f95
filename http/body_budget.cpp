/*
 * Counts request-body bytes held in total and per client address. BodyBudget::reserve checks a
 * request against what is left of the total and, when there is a share, of its address's share,
 * then records both under one mutex and hands the bytes to a BodyReservation. Releasing,
 * destroying or overwriting that reservation returns them through give_back. A move passes them on
 * and leaves the source holding nothing.
 */
#include "http/body_budget.h"

#include <algorithm>
#include <utility>

namespace lockwell::http {

BodyReservation::BodyReservation(BodyReservation&& other) noexcept
    : budget_(other.budget_), bytes_(std::exchange(other.bytes_, 0)), from_(other.from_) {}

BodyReservation& BodyReservation::operator=(BodyReservation&& other) noexcept {
  if (this != &other) {
    // Give back what this held first, or those bytes would stay counted forever.
    release();
    budget_ = other.budget_;
    bytes_ = std::exchange(other.bytes_, 0);
    from_ = other.from_;
  }
  return *this;
}

void BodyReservation::release() {
  if (bytes_ > 0) budget_->give_back(std::exchange(bytes_, 0), from_);
}

std::size_t address_share_bytes(const Settings& settings) {
  if (settings.max_connections_per_address == 0) return 0;
  const std::size_t budget = settings.body_budget_bytes;
  // Budget 2 MiB and largest body 1 MiB: the quarter, 512 KiB, rises to 1 MiB.
  return std::min(budget, std::max(budget / 4, settings.max_body_bytes));
}

bool BodyBudget::reserve(std::size_t bytes, const boost::asio::ip::address& from,
                         BodyReservation& into) {
  if (bytes == 0) return true;
  {
    std::lock_guard lock(mutex_);
    // The min keeps the subtraction from wrapping.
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
  into = BodyReservation(*this, bytes, from);
  return true;
}

std::size_t BodyBudget::reserved() const {
  std::lock_guard lock(mutex_);
  return reserved_;
}

std::size_t BodyBudget::addresses_holding() const {
  std::lock_guard lock(mutex_);
  return by_address_.size();
}

void BodyBudget::give_back(std::size_t bytes, const boost::asio::ip::address& from) {
  std::lock_guard lock(mutex_);
  reserved_ -= bytes;
  if (share_ == 0) return;
  const auto held = by_address_.find(from);
  if (held == by_address_.end()) return;  // cannot be: every reservation was counted here
  held->second -= bytes;
  // Dropping emptied entries keeps addresses_holding() at the count of addresses holding bytes
  // right now.
  if (held->second == 0) by_address_.erase(held);
}

}  // namespace lockwell::http
