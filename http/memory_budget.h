#pragma once

// The memory budgets of one Server: request bodies (Settings::body_budget_bytes), counted from
// their headers until they are handled or dropped, and answers waiting for their readers
// (Settings::answer_budget_bytes), counted from when the handler has built them until they are
// written. While connections are capped per address, one client address may hold only a share
// of each. See server.h.

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <map>
#include <mutex>

#include "http/server.h"

namespace lockwell::http {

class MemoryBudget;

// Bytes counted in a MemoryBudget, in all and against a client's address, given back exactly
// once: by release(), or when the holder goes without it (a connection closed part way, a job
// dropped unrun at stop). Both counts go back in the same step, so they cannot drift apart.
// Move-only; any thread. Must not outlive its budget.
class Reservation {
 public:
  Reservation() = default;
  Reservation(Reservation&& other) noexcept;
  Reservation& operator=(Reservation&& other) noexcept;
  ~Reservation() { release(); }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

  void release();
  [[nodiscard]] std::size_t bytes() const { return bytes_; }

 private:
  friend class MemoryBudget;
  Reservation(MemoryBudget& budget, std::size_t bytes, const boost::asio::ip::address& from)
      : budget_(&budget), bytes_(bytes), from_(from) {}

  MemoryBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;  // 0: holds nothing
  boost::asio::ip::address from_;
};

// The most one address may hold of a budget of `total` bytes, or 0 when there is no share
// (connections are not capped per address: behind a reverse proxy every one of them comes from
// the proxy, and a share would be the whole server's).
//
// A quarter of the budget, but never less than `largest` (one body, or one answer, of the
// largest size), nor more than the budget. A quarter, because it keeps both sides whole: with a
// budget of 256 MiB it is 64 MiB, six bodies of 10 MiB or seven answers of 8 MiB at once, while
// a whole team behind one office NAT sends and reads a few KiB per request and a few MiB now and
// then: even several such requests at once fit many times over. One host that trickles large
// bodies, or asks for large answers and never reads them, on all of its connections holds at
// most that quarter, leaving three quarters to every other client; filling the budget takes
// four addresses. Never less than one largest: with a small budget a quarter would turn every
// largest body or answer away, from every address, even from an empty budget. Following the
// budget, the share needs no option of its own.
[[nodiscard]] std::size_t address_share_bytes(std::size_t total, std::size_t largest,
                                              bool capped_per_address);

// Counts the bytes reserved in all and by address. Any thread.
class MemoryBudget {
 public:
  // share: address_share_bytes() (0: none).
  MemoryBudget(std::size_t total, std::size_t share) : total_(total), share_(share) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Reserves `bytes` for `from` into `into` (which gives back what it held), or returns false,
  // `into` untouched, when they do not fit in what is left of the budget or of from's share.
  // Reserving 0 bytes always succeeds and holds nothing.
  [[nodiscard]] bool reserve(std::size_t bytes, const boost::asio::ip::address& from,
                             Reservation& into);
  // Reserves `bytes` whether they fit or not: for memory already spent that cannot be refused
  // (an answer to a request that may have changed something), counted so that what comes
  // after it finds less room.
  void force(std::size_t bytes, const boost::asio::ip::address& from, Reservation& into);
  [[nodiscard]] std::size_t reserved() const;
  // Addresses holding part of the budget right now (none while there is no share).
  [[nodiscard]] std::size_t addresses_holding() const;

 private:
  friend class Reservation;
  void give_back(std::size_t bytes, const boost::asio::ip::address& from);

  // Set at construction.
  const std::size_t total_;
  const std::size_t share_;

  mutable std::mutex mutex_;
  std::size_t reserved_ = 0;  // guarded by mutex_
  // Guarded by mutex_. Only while there is a share; an address holding nothing has no entry,
  // so the table is as large as the number of clients holding part of the budget at once.
  std::map<boost::asio::ip::address, std::size_t> by_address_;
};

}  // namespace lockwell::http
