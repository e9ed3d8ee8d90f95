#include "http/request_reading.h"

#include <algorithm>

namespace lockwell::http {
namespace {

namespace bhttp = boost::beast::http;

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

void prepare_for_headers(RequestParser& parser, const Settings& settings) {
  parser.header_limit(static_cast<std::uint32_t>(settings.max_header_bytes));
  // The announced length is judged once the headers are in, so that its refusal can come
  // before any of the body is read and name the request.
  parser.body_limit(boost::none);
}

std::optional<Refusal> judge_headers(RequestParser& parser, const Settings& settings) {
  if (const auto length = parser.content_length(); length && *length > settings.max_body_bytes) {
    return Refusal::kBodyTooLarge;
  }
  // A chunked body is cut off here, as it passes the limit.
  parser.body_limit(settings.max_body_bytes);
  return std::nullopt;
}

std::size_t body_bytes_to_reserve(const RequestParser& parser, const Settings& settings) {
  if (const auto length = parser.content_length()) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(*length, settings.max_body_bytes));
  }
  return settings.max_body_bytes;
}

std::optional<Refusal> refusal_for(const boost::system::error_code& ec) {
  if (ec == bhttp::error::body_limit) return Refusal::kBodyTooLarge;
  static const auto& parsing = bhttp::make_error_code(bhttp::error::bad_method).category();
  if (ec.category() == parsing && ec != bhttp::error::end_of_stream &&
      ec != bhttp::error::partial_message && ec != bhttp::error::need_more) {
    return Refusal::kBadRequest;
  }
  return std::nullopt;
}

bool expects_continue(const RequestParser& parser) {
  return equals_ignoring_case(parser.get()[bhttp::field::expect], "100-continue");
}

Request take_request(RequestParser& parser, std::string peer) {
  auto message = parser.release();
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request.body = std::move(message.body());
  request.peer = std::move(peer);
  return request;
}

ReadResult read_request(std::string_view bytes, const Settings& settings) {
  RequestParser parser;
  prepare_for_headers(parser, settings);
  boost::system::error_code ec;
  std::size_t used = 0;
  const auto feed = [&] {
    while (!ec && used < bytes.size() && !parser.is_header_done()) {
      const std::size_t n =
          parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
      used += n;
      if (n == 0) break;
    }
  };
  parser.eager(false);
  feed();
  if (ec && ec != bhttp::error::need_more) {
    return {std::nullopt, refusal_for(ec).value_or(Refusal::kBadRequest), used};
  }
  if (!parser.is_header_done()) return {};
  if (auto refusal = judge_headers(parser, settings)) return {std::nullopt, refusal, used};
  parser.eager(true);
  ec = {};
  while (!ec && !parser.is_done() && used < bytes.size()) {
    const std::size_t n =
        parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (n == 0) break;
  }
  if (ec && ec != bhttp::error::need_more) {
    return {std::nullopt, refusal_for(ec).value_or(Refusal::kBadRequest), used};
  }
  if (!parser.is_done()) return {};
  return {take_request(parser, {}), std::nullopt, used};
}

}  // namespace lockwell::http
