/*
 * Wraps libcurl's URL parser to pull the scheme and host out of an absolute URL, or return the
 * parser's error text. unique_ptr deleters free the handle and each extracted part on every path.
 */
#include "app/update/url.h"

#include <curl/curl.h>

#include <memory>

namespace lockwell::update {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct PartDeleter {
  void operator()(char* part) const { curl_free(part); }
};

std::string part_of(CURLU* url, CURLUPart which) {
  char* raw = nullptr;
  // A part the URL lacks, such as a host, comes back as an empty string, not an error.
  if (curl_url_get(url, which, &raw, 0) != CURLUE_OK) return {};
  std::unique_ptr<char, PartDeleter> part(raw);
  return part.get();
}

}  // namespace

std::expected<ParsedUrl, std::string> parse_url(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::unexpected("out of memory");
  // A NUL inside the text would cut it short for the C parser; refuse it instead.
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected("Malformed input to a URL function");
  const std::string copy(text);
  // CURLU_NON_SUPPORT_SCHEME lets schemes libcurl does not support parse as well, so callers
  // decide which schemes to refuse.
  const CURLUcode code =
      curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) return std::unexpected(curl_url_strerror(code));
  return ParsedUrl{.scheme = part_of(url.get(), CURLUPART_SCHEME),
                   .host = part_of(url.get(), CURLUPART_HOST)};
}

}  // namespace lockwell::update
