#pragma once

// The request-body budget of one Server (Settings::body_budget_bytes) and, while connections
// are capped per address, the share of it one client address may hold. Bodies are counted from
// their headers until they are handled or dropped; see server.h.

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <map>
#include <mutex>

#include "http/server.h"

namespace lockwell::http {

class BodyBudget;

// Bytes of one request's body counted in a BodyBudget, in all and against its client's address,
// given back exactly once: by release(), or when the holder goes without it (a connection closed
// part way, a job dropped unrun at stop). Both counts go back in the same step, so they cannot
// drift apart. Move-only; any thread. Must not outlive its budget.
class BodyReservation {
 public:
  BodyReservation() = default;
  BodyReservation(BodyReservation&& other) noexcept;
  BodyReservation& operator=(BodyReservation&& other) noexcept;
  ~BodyReservation() { release(); }
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;

  void release();

 private:
  friend class BodyBudget;
  BodyReservation(BodyBudget& budget, std::size_t bytes, const boost::asio::ip::address& from)
      : budget_(&budget), bytes_(bytes), from_(from) {}

  BodyBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;  // 0: holds nothing
  boost::asio::ip::address from_;
};

// The most one address may hold of the body budget, or 0 when there is no share (connections
// are not capped per address: behind a reverse proxy every one of them comes from the proxy,
// and a share would be the whole relay's).
//
// A quarter of the budget, but never less than one body of the largest size (nor more than
// the budget). A quarter, because it keeps both sides whole: with the defaults it is 64 MiB,
// six of the largest bodies at once, while a whole team behind one office NAT sends bodies of a
// few KiB and, when someone changes a project's members, a few MiB of re-encrypted values: even
// several such changes at once fit many times over. One host that trickles large bodies on all
// of its connections holds at most that quarter, leaving three quarters (19 of the largest
// bodies with the defaults) to every other client; filling the budget takes four addresses.
// Never less than one largest body: with a small budget a quarter would turn every largest body
// away, from every address, even from an empty budget. Following the budget, the share needs no
// option of its own.
[[nodiscard]] std::size_t address_share_bytes(const Settings& settings);

// Counts the bytes reserved in all and by address. Any thread.
class BodyBudget {
 public:
  // total: Settings::body_budget_bytes; share: address_share_bytes() (0: none).
  BodyBudget(std::size_t total, std::size_t share) : total_(total), share_(share) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Reserves `bytes` for a body from `from` into `into` (which gives back what it held first),
  // or returns false, `into` untouched, when they do not fit in what is left of the budget or
  // of from's share. Reserving 0 bytes always succeeds and holds nothing.
  [[nodiscard]] bool reserve(std::size_t bytes, const boost::asio::ip::address& from,
                             BodyReservation& into);
  [[nodiscard]] std::size_t reserved() const;
  // Addresses holding part of the budget right now (none while there is no share).
  [[nodiscard]] std::size_t addresses_holding() const;

 private:
  friend class BodyReservation;
  void give_back(std::size_t bytes, const boost::asio::ip::address& from);

  // Set at construction.
  const std::size_t total_;
  const std::size_t share_;

  mutable std::mutex mutex_;
  std::size_t reserved_ = 0;  // guarded by mutex_
  // Guarded by mutex_. Only while there is a share; an address holding nothing has no entry,
  // so the table is as large as the number of clients sending bodies at once.
  std::map<boost::asio::ip::address, std::size_t> by_address_;
};

}  // namespace lockwell::http
