#pragma once

// Inside of Server, shared by server.cpp (listening, caps, stop) and connection.cpp (one
// connection's requests). Everything here belongs to the event-loop thread unless it says
// otherwise.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "http/memory_budget.h"
#include "http/server.h"
#include "http/worker_pool.h"

namespace lockwell::http {

class Connection;
using Clock = std::chrono::steady_clock;

// What an answer holds besides its body: the status line and headers.
inline constexpr std::size_t kAnswerFrameBytes = 256;

struct Server::Impl {
  Impl(Handler handler_in, Settings settings_in, std::vector<boost::asio::ip::address> proxies,
       int listener_fd);

  // The listener's side: accepting, and the caps that decide whether a connection is served.
  void start_accepting();
  void accept_ready();
  void admit(int fd, const boost::asio::ip::tcp::endpoint& peer);
  // stop() runs this on the loop.
  void begin_stop();

  // Called by a connection: it closed (exactly once per admitted connection).
  void closed(Connection& connection);

  // Any thread: room for an answer with a body of `body_bytes` to `from`, into `room` (which
  // gives back what it held first). Small answers need none; answers to requests that may
  // have changed something (`refusable` false) always get it. False: no room.
  [[nodiscard]] bool reserve_answer(std::size_t body_bytes, bool refusable,
                                    const boost::asio::ip::address& from, Reservation& room);
  // Any thread.
  void tell(ConnectionEvent::Kind kind, std::string client, std::size_t bytes = 0) const;
  [[nodiscard]] bool trusted(const boost::asio::ip::address& peer) const;

  // Set at construction.
  const Handler handler;
  const Settings settings;
  const std::vector<boost::asio::ip::address> trusted_proxies;

  // Any thread. Before `io`, so that they outlive the connections and jobs that `io` may still
  // destroy (each gives its reservations back as it goes).
  MemoryBudget body_budget{settings.body_budget_bytes,
                           address_share_bytes(settings.body_budget_bytes, settings.max_body_bytes,
                                               settings.max_connections_per_address > 0)};
  MemoryBudget answer_budget{settings.answer_budget_bytes,
                             address_share_bytes(settings.answer_budget_bytes,
                                                 settings.largest_answer_bytes + kAnswerFrameBytes,
                                                 settings.max_connections_per_address > 0)};

  boost::asio::io_context io{1};
  boost::asio::ip::tcp::acceptor acceptor{io};
  boost::asio::steady_timer accept_retry{io};
  std::string host;  // as bound, for address()
  int port = 0;

  std::atomic<bool> stop_requested{false};  // any thread: stop() was called
  std::atomic<std::size_t> open{0};         // counted connections, read by any thread

  bool stopping = false;        // the loop has begun stopping
  Clock::time_point grace_end;  // once stopping: answers still going out end here

  std::unordered_set<Connection*> connections;                  // every connection not yet closed
  std::map<boost::asio::ip::address, std::size_t> per_address;  // counted ones, by client
  std::size_t refusing = 0;                                     // connections only answering busy

  // Last, so that it stops first: its jobs post their answers to `io`.
  WorkerPool pool;
};

}  // namespace lockwell::http
