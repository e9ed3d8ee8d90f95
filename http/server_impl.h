#pragma once

// Inside of Server, shared by server.cpp (listening, caps, stop) and connection.cpp (one
// connection's requests). Everything here belongs to the event-loop thread unless it says
// otherwise.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "http/body_budget.h"
#include "http/server.h"
#include "http/worker_pool.h"

namespace lockwell::http {

class Connection;
using Clock = std::chrono::steady_clock;

struct Server::Impl {
  Impl(Handler handler_in, Settings settings_in, int listener_fd);

  // The listener's side: accepting, and the caps that decide whether a connection is served.
  void start_accepting();
  void accept_ready();
  void admit(int fd, const boost::asio::ip::tcp::endpoint& peer);
  // stop() runs this on the loop.
  void begin_stop();

  // Called by a connection: it closed (exactly once per admitted connection).
  void closed(Connection& connection);
  // Answer bytes not yet taken by clients, counted from the moment a handler returns (on its
  // worker, before the loop sees the answer) until the answer is written. Past the budget, no
  // connection reads a new request and no worker starts on one already read, so answers take
  // at most the budget plus one per worker.
  void hold(std::size_t bytes);  // any thread
  // Loop only: the answer is written (or dropped); parked connections may read again.
  void release(std::size_t bytes);
  // Any thread: a handler's answer that its worker wrote at once.
  void unhold(std::size_t bytes);
  // Any thread.
  [[nodiscard]] bool over_budget() const {
    return held_bytes.load() > settings.answer_budget_bytes;
  }
  // Holds the workers back while over the budget and not stopping; any thread.
  void hold_back_workers();
  void resume_parked();  // loop only
  // A connection waits here for the answers held to drop under the budget.
  void park(std::shared_ptr<Connection> connection);

  // Set at construction.
  const Handler handler;
  const Settings settings;

  // Any thread. Before `io`, so that it outlives the connections and jobs that `io` may still
  // destroy (each gives its reservation back as it goes).
  BodyBudget body_budget{settings.body_budget_bytes, address_share_bytes(settings)};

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
  std::atomic<std::size_t> held_bytes{0};                       // any thread
  std::mutex budget_mutex;  // orders the workers' hold-back with changes of held_bytes
  std::deque<std::shared_ptr<Connection>> parked;

  // Last, so that it stops first: its jobs post their answers to `io`.
  WorkerPool pool;
};

}  // namespace lockwell::http
