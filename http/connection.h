#pragma once

// One client connection of Server: reads requests with Beast's parser under the deadlines,
// hands each to the worker pool, writes the answer, and closes. Lives on the event-loop thread
// (only the handler's job runs elsewhere, and it touches nothing here but through a post back
// to the loop). Kept alive by the asynchronous operation it waits for.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <mutex>
#include <optional>

#include "http/request_reading.h"
#include "http/server_impl.h"

namespace lockwell::http {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // counted: admitted under the caps; otherwise it only answers busy. Either way it is in the
  // server's set of connections until it reports closed().
  Connection(Server::Impl& server, boost::asio::ip::tcp::socket socket,
             boost::asio::ip::address peer, bool counted);
  ~Connection();

  const boost::asio::ip::address& peer() const { return peer_; }
  bool counted() const { return counted_; }

  // Waits for the first request.
  void start();
  // Answers Refusal::kBusy and closes.
  void refuse_busy();
  // The server stops: drop the connection unless a request is being handled or answered.
  void on_stop();

 private:
  enum class State { kIdle, kHeader, kBody, kHandling, kWriting, kLingering, kClosed };
  using Answer = boost::beast::http::response<boost::beast::http::string_body>;
  using AnswerWriter = boost::beast::http::response_serializer<boost::beast::http::string_body>;

  void wait_for_request();
  void wait_readable();
  void read_header();
  // Feeds what is buffered to the parser, and reads more until the headers are in.
  void parse_header();
  void on_header(boost::system::error_code ec);
  void send_continue();
  void read_body();
  void on_body(boost::system::error_code ec);
  void dispatch();
  void build_answer(Response&& response);
  // On the worker that ran the handler: true when it answered and the connection waits for
  // the next request; false leaves the rest to the loop. `room` is the answer's reservation,
  // given back once it is written.
  bool answer_from_worker(Response& response, Reservation& room);
  void refuse(Refusal refusal);
  void write();
  void on_written(boost::system::error_code ec);
  void linger();
  void drain();
  void finish();

  void arm(Clock::time_point deadline);
  void on_deadline();

  Server::Impl& server_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  std::optional<Clock::time_point> deadline_;  // of the current phase; none while handling
  bool timer_set_ = false;                     // a wait on timer_ is pending
  const boost::asio::ip::address peer_;
  const std::string peer_text_;
  const bool counted_;
  // The client as ConnectionEvent names it: the peer, or the address its proxy forwarded for
  // the request being read or answered.
  std::string client_;

  State state_ = State::kIdle;
  boost::beast::flat_buffer buffer_;
  // The budget held for the body parser_ reads; declared first, so that it is given back
  // after the parser's memory is.
  Reservation body_;
  std::optional<RequestParser> parser_;
  Clock::time_point started_;  // the request's first byte
  std::string method_;         // of the request being answered
  bool keep_alive_ = false;
  bool head_ = false;
  unsigned version_ = 11;
  std::optional<Answer> answer_;
  std::optional<AnswerWriter> serializer_;  // over answer_
  std::mutex guard_;                        // see answer_from_worker
  Reservation answer_room_;                 // of the answer being written
  bool close_after_ = false;                // after the answer goes out
  bool linger_after_ = false;               // an announced body was left unread
  std::size_t drained_ = 0;
};

}  // namespace lockwell::http
