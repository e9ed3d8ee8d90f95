#include "http/connection.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <string>
#include <string_view>

namespace lockwell::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// After an answer that left a body unread: how long and how much of what the client still
// sends is read and dropped before closing, so that the close does not reset the connection
// before the client has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
// An idle connection keeps at most this much read buffer.
constexpr std::size_t kKeptBuffer = 4096;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

Response plain_refusal(Refusal refusal) {
  switch (refusal) {
    case Refusal::kBadRequest:
      return {400, "text/plain; charset=utf-8", {}, "Bad request.\n"};
    case Refusal::kNotImplemented:
      return {501, "text/plain; charset=utf-8", {}, "This transfer coding is not implemented.\n"};
    case Refusal::kBodyTooLarge:
      return {413, "text/plain; charset=utf-8", {}, "The request body is too large.\n"};
    case Refusal::kBusy:
      return {503, "text/plain; charset=utf-8", {}, "Too many connections.\n"};
    case Refusal::kNoRoomForBody:
      return {503,
              "text/plain; charset=utf-8",
              {{"Retry-After", std::to_string(kNoRoomRetrySeconds)}},
              "Too many request bodies are being received at once; try again shortly.\n"};
    case Refusal::kNoRoomForAnswer:
      return {503,
              "text/plain; charset=utf-8",
              {{"Retry-After", std::to_string(kNoRoomRetrySeconds)}},
              "Too many answers are waiting for their readers; try again shortly.\n"};
    case Refusal::kServerError:
      break;
  }
  return {500, "text/plain; charset=utf-8", {}, "The request failed.\n"};
}

// The owner's answer to a refusal, or the plain one where the owner has none for it.
Response refusal_answer(const Settings& settings, Refusal refusal, std::string_view method) {
  if (!settings.refuse) return plain_refusal(refusal);
  Response response = settings.refuse(refusal, method);
  return response.status >= 400 ? response : plain_refusal(refusal);
}

bool may_change_something(std::string_view method) { return method != "GET" && method != "HEAD"; }

}  // namespace

Connection::Connection(Server::Impl& server, tcp::socket socket, asio::ip::address peer,
                       bool counted)
    : server_(server),
      socket_(std::move(socket)),
      timer_(server.io),
      peer_(std::move(peer)),
      peer_text_(peer_.to_string()),
      counted_(counted),
      client_(peer_text_),
      buffer_(server.settings.max_header_bytes + 16 * 1024) {}

Connection::~Connection() = default;

void Connection::start() { wait_for_request(); }

void Connection::refuse_busy() { refuse(Refusal::kBusy); }

void Connection::on_stop() {
  std::lock_guard lock(guard_);
  switch (state_) {
    case State::kHandling:
    case State::kClosed:
      return;  // an answer on its way goes out with close_after_ set
    case State::kWriting:
      close_after_ = true;
      arm(std::min(deadline_.value_or(server_.grace_end), server_.grace_end));
      return;
    default:
      finish();
  }
}

void Connection::wait_for_request() {
  if (server_.stopping) return finish();
  if (buffer_.size() > 0) return read_header();  // pipelined
  if (buffer_.capacity() > kKeptBuffer) buffer_.shrink_to_fit();
  state_ = State::kIdle;
  arm(Clock::now() + server_.settings.idle_time);
  wait_readable();
}

void Connection::wait_readable() {
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
    if (self->state_ != State::kIdle) return;
    if (ec) return self->finish();
    self->read_header();
  });
}

void Connection::read_header() {
  state_ = State::kHeader;
  started_ = Clock::now();
  arm(started_ + server_.settings.header_time);
  parser_.emplace();
  prepare_for_headers(*parser_, server_.settings);
  method_.clear();
  client_ = peer_text_;
  parse_header();
}

// What Beast's async_read_header does, but with the head in view once it is whole: Beast
// unfolds folded header lines without a trace, and this server refuses them.
void Connection::parse_header() {
  while (buffer_.size() > 0) {
    error_code ec;
    const std::size_t used = parser_->put(buffer_.data(), ec);
    if (ec == bhttp::error::need_more) break;
    if (ec) return on_header(ec);
    if (parser_->is_header_done()) {
      const std::string_view head(static_cast<const char*>(buffer_.data().data()), used);
      const bool folded = folds_a_header_line(head);
      buffer_.consume(used);
      if (folded) {
        method_ = std::string(parser_->get().method_string());
        version_ = parser_->get().version();
        return refuse(Refusal::kBadRequest);
      }
      return on_header({});
    }
    buffer_.consume(used);
    if (used == 0) break;
  }
  // The parser stops at its header limit, before the buffer (which has room beyond it) fills.
  const std::size_t room = buffer_.max_size() - buffer_.size();
  if (room == 0) return refuse(Refusal::kBadRequest);
  socket_.async_read_some(buffer_.prepare(std::min<std::size_t>(room, 16 * 1024)),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            if (self->state_ != State::kHeader) return;
                            if (ec) {
                              // Closed or cut before the headers were in: nothing to answer.
                              return self->finish();
                            }
                            self->buffer_.commit(n);
                            self->parse_header();
                          });
}

void Connection::on_header(error_code ec) {
  if (state_ != State::kHeader) return;
  if (ec) {
    if (const auto refusal = refusal_for(ec)) return refuse(*refusal);
    return finish();
  }
  method_ = std::string(parser_->get().method_string());
  version_ = parser_->get().version();
  if (server_.trusted(peer_)) {
    const auto forwarded = parser_->get().equal_range("X-Forwarded-For");
    std::string_view last;
    for (auto at = forwarded.first; at != forwarded.second; ++at) last = at->value();
    if (const auto client = forwarded_client(last)) client_ = *client;
  }
  if (const auto refusal = judge_headers(*parser_, server_.settings)) return refuse(*refusal);
  if (parser_->is_done()) return dispatch();
  // Before any of the body is read, and before "100 Continue" invites it.
  const std::size_t body_bytes = body_bytes_to_reserve(*parser_, server_.settings);
  if (!server_.body_budget.reserve(body_bytes, peer_, body_)) {
    server_.tell(ConnectionEvent::Kind::kNoRoomForBody, client_, body_bytes);
    return refuse(Refusal::kNoRoomForBody);
  }
  if (expects_continue(*parser_)) return send_continue();
  read_body();
}

void Connection::send_continue() {
  state_ = State::kBody;
  arm(started_ + server_.settings.body_time);
  asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                    [self = shared_from_this()](error_code ec, std::size_t) {
                      if (self->state_ != State::kBody) return;
                      if (ec) return self->finish();
                      self->read_body();
                    });
}

void Connection::read_body() {
  state_ = State::kBody;
  arm(started_ + server_.settings.body_time);
  bhttp::async_read(socket_, buffer_, *parser_,
                    [self = shared_from_this()](error_code ec, std::size_t) { self->on_body(ec); });
}

void Connection::on_body(error_code ec) {
  if (state_ != State::kBody) return;
  if (ec) {
    if (const auto refusal = refusal_for(ec)) return refuse(*refusal);
    return finish();
  }
  dispatch();
}

void Connection::dispatch() {
  state_ = State::kHandling;
  deadline_.reset();  // the handler's time is not the client's
  keep_alive_ = parser_->get().keep_alive();
  head_ = parser_->get().method() == bhttp::verb::head;
  Request request = take_request(*parser_, peer_text_);
  parser_.reset();
  // The job holds the loop open: run() must not return while an answer is still coming.
  auto work = asio::make_work_guard(server_.io);
  // The body's reservation goes with it: held while it waits for a worker, given back once
  // the handler is done with it (or with the job, if it never runs).
  server_.pool.submit([self = shared_from_this(), request = std::move(request),
                       body = std::move(body_), work = std::move(work)]() mutable {
    Server::Impl& server = self->server_;
    const bool refusable = !may_change_something(request.method);
    const bool head = self->head_;
    // The answer's room: reserved by the handler through the request, or below once it returns.
    Reservation room;
    request.answer_room = [&](std::size_t body_bytes) {
      const bool fits = server.reserve_answer(head ? 0 : body_bytes, refusable, self->peer_, room);
      if (!fits) server.tell(ConnectionEvent::Kind::kNoRoomForAnswer, self->client_, body_bytes);
      return fits;
    };
    std::optional<Response> response;
    try {
      response = server.handler(request);
    } catch (...) {
      response.reset();
    }
    request = Request{};
    body.release();
    if (!response) {
      room.release();
      response = refusal_answer(server.settings, Refusal::kServerError, self->method_);
    } else {
      const std::size_t body_bytes = head ? 0 : response->body.size();
      if (body_bytes <= kSmallAnswerBytes) {
        room.release();
      } else if (room.bytes() < body_bytes + kAnswerFrameBytes &&
                 !server.reserve_answer(body_bytes, refusable, self->peer_, room)) {
        server.tell(ConnectionEvent::Kind::kNoRoomForAnswer, self->client_, body_bytes);
        response = refusal_answer(server.settings, Refusal::kNoRoomForAnswer, self->method_);
      }
    }
    if (self->answer_from_worker(*response, room)) {
      // The connection first (this may be its last owner, and its socket needs the loop's
      // services), then the hold on the loop: once that goes, run() may return and the server
      // be destroyed.
      self.reset();
      work.reset();
      return;
    }
    auto& io = server.io;
    asio::post(io, [self = std::move(self), response = std::move(response), room = std::move(room),
                    work = std::move(work)]() mutable {
      if (self->state_ != State::kHandling) return;  // closed meanwhile: `room` goes with it
      if (!self->answer_) self->build_answer(std::move(*response));
      self->answer_room_ = std::move(room);
      self->write();
    });
  });
}

// The common case, without waking the event loop twice more: an answer that the socket takes
// at once, on a connection that stays open for the next request. The worker writes it and sets
// the connection waiting for that request itself; the loop sees the connection again only when
// the client sends. Anything else goes back to the loop. While a request is handled, nothing on
// the loop touches the connection but on_stop() and the timer, which take guard_ as this does.
bool Connection::answer_from_worker(Response& response, Reservation& room) {
  std::lock_guard lock(guard_);
  if (server_.stop_requested.load() || buffer_.size() > 0) return false;
  build_answer(std::move(response));
  if (close_after_) return false;
  error_code ec;
  bhttp::write(socket_, *serializer_, ec);
  if (ec || !serializer_->is_done()) return false;  // the loop writes the rest, or closes
  serializer_.reset();
  answer_.reset();
  room.release();
  if (buffer_.capacity() > kKeptBuffer) buffer_.shrink_to_fit();
  state_ = State::kIdle;
  arm(Clock::now() + server_.settings.idle_time);
  wait_readable();  // last: from here on the loop may run this connection
  return true;
}

// The server's own answers on the loop, each of which ends the connection: what follows on it
// (an unread body, the rest of a broken request) is not a request. They are a few hundred
// bytes, and like small answers not counted against the answer budget.
void Connection::refuse(Refusal refusal) {
  Response response = refusal_answer(server_.settings, refusal, method_);
  response.close = true;
  linger_after_ = true;
  parser_.reset();
  body_.release();
  build_answer(std::move(response));
  write();
}

void Connection::build_answer(Response&& response) {
  close_after_ = close_after_ || response.close || !keep_alive_ || server_.stop_requested.load();
  answer_.emplace(static_cast<bhttp::status>(response.status), version_);
  Answer& out = *answer_;
  if (!response.content_type.empty()) out.set(bhttp::field::content_type, response.content_type);
  for (auto& [name, value] : response.headers) out.insert(name, value);
  out.keep_alive(!close_after_);
  if (head_) {
    out.content_length(response.body.size());
  } else {
    out.body() = std::move(response.body);
    out.prepare_payload();
  }
  serializer_.emplace(out);
}

void Connection::write() {
  state_ = State::kWriting;
  auto deadline = Clock::now() + server_.settings.write_time;
  if (server_.stopping) deadline = std::min(deadline, server_.grace_end);
  arm(deadline);
  bhttp::async_write(
      socket_, *serializer_,
      [self = shared_from_this()](error_code ec, std::size_t) { self->on_written(ec); });
}

void Connection::on_written(error_code ec) {
  if (state_ != State::kWriting) return;
  serializer_.reset();
  answer_.reset();
  answer_room_.release();
  if (ec) return finish();
  if (linger_after_) return linger();
  if (close_after_) {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    return finish();
  }
  wait_for_request();
}

void Connection::linger() {
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  if (server_.stopping) return finish();
  state_ = State::kLingering;
  arm(Clock::now() + kLingerTime);
  drained_ = 0;
  buffer_.consume(buffer_.size());
  drain();
}

void Connection::drain() {
  const std::size_t chunk = std::min<std::size_t>(16 * 1024, buffer_.max_size());
  socket_.async_read_some(buffer_.prepare(chunk),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            if (self->state_ != State::kLingering) return;
                            self->drained_ += n;
                            if (ec || self->drained_ >= 2 * self->server_.settings.max_body_bytes) {
                              return self->finish();
                            }
                            self->drain();
                          });
}

void Connection::finish() {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  error_code ignored;
  timer_.cancel();
  // The parser, the answer and the buffer stay as they are: an operation finishing with the
  // close may still use them, and they go with the connection (and with the parser, the
  // reservation of its body).
  socket_.close(ignored);
  answer_room_.release();
  server_.closed(*this);
}

// Deadlines change several times per request, and nearly always to a later time: the timer
// then stays as it is and, when it fires, looks at the deadline again. Only an earlier deadline
// sets it anew.
void Connection::arm(Clock::time_point deadline) {
  deadline_ = deadline;
  if (timer_set_ && timer_.expiry() <= deadline) return;
  timer_set_ = true;
  timer_.expires_at(deadline);
  timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (ec == boost::asio::error::operation_aborted) return;  // set anew meanwhile
    std::lock_guard lock(self->guard_);
    self->timer_set_ = false;
    self->on_deadline();
  });
}

void Connection::on_deadline() {
  if (state_ == State::kClosed || !deadline_) return;
  if (*deadline_ > Clock::now()) return arm(*deadline_);
  using Kind = ConnectionEvent::Kind;
  switch (state_) {
    case State::kHeader:
      server_.tell(Kind::kHeaderDeadline, client_);
      break;
    case State::kBody:
      server_.tell(Kind::kBodyDeadline, client_);
      break;
    case State::kWriting:
      // While stopping, the grace cuts the answer short: that is the stop, not the client.
      if (!server_.stopping) server_.tell(Kind::kWriteDeadline, client_);
      break;
    default:
      break;  // an idle connection closing, or a refused one done lingering: nothing amiss
  }
  finish();
}

}  // namespace lockwell::http
