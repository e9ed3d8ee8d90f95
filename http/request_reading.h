#pragma once

// How Server reads a request, in pieces shared by its connections and by the fuzz target that
// feeds it arbitrary bytes: Beast's parser with the server's limits, the judgement of the
// headers before any body is read, and the request the handler gets.

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <string_view>

#include "http/server.h"

namespace lockwell::http {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Before the headers: their size limit, and no body limit yet (see judge_headers).
void prepare_for_headers(RequestParser& parser, const Settings& settings);
// Whether the request line and headers, as they arrived (up to and with the blank line that
// ends them), fold a header line onto the next (obs-fold, RFC 9112 5.2), which this server
// refuses rather than unfold: Beast's parser unfolds it silently.
[[nodiscard]] bool folds_a_header_line(std::string_view head);
// Once the headers are in: the refusal they call for (a body announced over the limit, a
// transfer coding this server does not implement or one that leaves the body's end unknown),
// or nothing, and then the body's limit is set for reading it.
[[nodiscard]] std::optional<Refusal> judge_headers(RequestParser& parser, const Settings& settings);
// Once the headers are judged and a body follows: the memory it may take, to be reserved
// before it is read. Its announced length; for a chunked body, whose size shows only at its
// end, the body limit (it is cut off there).
[[nodiscard]] std::size_t body_bytes_to_reserve(const RequestParser& parser,
                                                const Settings& settings);
// The refusal a parse error calls for, or nothing when the error is the connection's (closed,
// timed out, cut off part way), which gets no answer.
[[nodiscard]] std::optional<Refusal> refusal_for(const boost::system::error_code& ec);
// Whether the client waits for "100 Continue" before sending the body.
[[nodiscard]] bool expects_continue(const RequestParser& parser);
// The finished request as the handler gets it (the parser is spent afterwards).
[[nodiscard]] Request take_request(RequestParser& parser, std::string peer);
// A request target as the handler gets it: one in absolute form ("http://host/p?q", RFC 9112
// 3.2.2) becomes its path and query ("/p?q"; "/" when it has no path); any other is left as
// it is.
[[nodiscard]] std::string origin_form(std::string_view target);
// The client an X-Forwarded-For value names for a proxy that appends its own peer to it: the
// last address of the list. Nothing when that is not an IP address.
[[nodiscard]] std::optional<std::string> forwarded_client(std::string_view forwarded_for);

// One request read from `bytes` the way a connection reads it. `used`: bytes it took.
struct ReadResult {
  std::optional<Request> request;  // a whole request
  std::optional<Refusal> refusal;  // what the server answers instead
  std::size_t used = 0;            // neither: the bytes end before the request does
};
[[nodiscard]] ReadResult read_request(std::string_view bytes, const Settings& settings);

}  // namespace lockwell::http
