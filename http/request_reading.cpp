#include "http/request_reading.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <string>
#include <vector>

namespace lockwell::http {
namespace {

namespace bhttp = boost::beast::http;

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// The codings of a Transfer-Encoding list, in order, each trimmed and lower-cased (parameters
// stay part of it: chunked takes none); empty elements are dropped (RFC 9110 5.6.1).
std::vector<std::string> codings_of(std::string_view list) {
  std::vector<std::string> codings;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view element = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    while (!element.empty() && (element.front() == ' ' || element.front() == '\t'))
      element.remove_prefix(1);
    while (!element.empty() && (element.back() == ' ' || element.back() == '\t'))
      element.remove_suffix(1);
    if (element.empty()) continue;
    std::string coding(element);
    for (char& c : coding) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    codings.push_back(std::move(coding));
  }
  return codings;
}

// RFC 9112 6.1 and 6.3 for a request that carries Transfer-Encoding (Beast checks only that
// chunked, when present, comes last and that Content-Length does not come with it).
std::optional<Refusal> judge_transfer_coding(const RequestParser& parser) {
  const auto& message = parser.get();
  auto [first, last] = message.equal_range(bhttp::field::transfer_encoding);
  if (first == last) return std::nullopt;
  // A Transfer-Encoding in an HTTP/1.0 request means faulty framing (6.1).
  if (message.version() < 11) return Refusal::kBadRequest;
  std::vector<std::string> codings;
  for (auto at = first; at != last; ++at) {
    for (std::string& coding : codings_of(at->value())) codings.push_back(std::move(coding));
  }
  // Without chunked last, the body's end cannot be known (6.3); chunked twice is not allowed
  // (7). Both are framing this server cannot read: 400.
  if (codings.empty() || codings.back() != "chunked") return Refusal::kBadRequest;
  if (std::ranges::count(codings, "chunked") > 1) return Refusal::kBadRequest;
  // Any coding besides chunked (gzip, compress, deflate, ...) is one this server does not
  // implement: "SHOULD respond with 501 (Not Implemented)" (6.1).
  if (codings.size() > 1) return Refusal::kNotImplemented;
  return std::nullopt;
}

bool is_scheme(std::string_view scheme) {
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (scheme.empty() || !alpha(scheme.front())) return false;
  return std::ranges::all_of(scheme, [&](char c) {
    return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

// The authority of an absolute-form target, without userinfo; nothing for any other target.
std::optional<std::string_view> authority_of(std::string_view target) {
  const std::size_t colon = target.find("://");
  if (colon == std::string_view::npos || !is_scheme(target.substr(0, colon))) return std::nullopt;
  std::string_view rest = target.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  return authority;
}

}  // namespace

bool folds_a_header_line(std::string_view head) {
  // A line break followed by white space, anywhere before the blank line that ends the head.
  if (head.ends_with("\r\n\r\n")) head.remove_suffix(2);
  for (std::size_t at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();
       at = head.find('\n', at + 1)) {
    if (head[at + 1] == ' ' || head[at + 1] == '\t') return true;
  }
  return false;
}

std::string origin_form(std::string_view target) {
  if (target.starts_with('/') || !authority_of(target)) return std::string(target);
  std::string_view rest = target.substr(target.find("://") + 3);
  const std::size_t path_start = rest.find_first_of("/?#");
  rest = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
  if (rest.starts_with('#')) rest = {};  // a fragment is not sent; nothing of it is kept
  std::string path;
  if (!rest.starts_with('/')) path += '/';
  path.append(rest);
  return path;
}

std::optional<std::string> forwarded_client(std::string_view forwarded_for) {
  const std::size_t comma = forwarded_for.rfind(',');
  std::string_view last =
      comma == std::string_view::npos ? forwarded_for : forwarded_for.substr(comma + 1);
  while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
  while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
  if (last.size() > 2 && last.front() == '[' && last.back() == ']') {
    last = last.substr(1, last.size() - 2);
  }
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(last, ec);
  if (ec) return std::nullopt;
  return address.to_string();
}

void prepare_for_headers(RequestParser& parser, const Settings& settings) {
  parser.header_limit(static_cast<std::uint32_t>(settings.max_header_bytes));
  // The announced length is judged once the headers are in, so that its refusal can come
  // before any of the body is read and name the request.
  parser.body_limit(boost::none);
}

std::optional<Refusal> judge_headers(RequestParser& parser, const Settings& settings) {
  if (const auto refusal = judge_transfer_coding(parser)) return refusal;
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
  // RFC 9112 3.2.2: the host of an absolute-form target stands for the Host header.
  const auto authority = authority_of(message.target());
  request.target = origin_form(message.target());
  for (const auto& field : message) {
    if (authority && field.name() == bhttp::field::host) continue;
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  if (authority) request.headers.emplace_back("Host", std::string(*authority));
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
  if (folds_a_header_line(bytes.substr(0, used))) {
    return {std::nullopt, Refusal::kBadRequest, used};
  }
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
