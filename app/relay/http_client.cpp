/*
 * Wraps libcurl in one client for the whole process. send checks the URL and headers and builds
 * the header list. It then takes a pooled easy handle, sets every option afresh and runs the
 * transfer, and the Sink callbacks collect the body and the reason phrase. Before the handle goes
 * back to the pool, send clears the pointers into its own stack buffers. A share handle, locked
 * through one mutex per kind of data, lets concurrent transfers on different threads reuse DNS
 * results, TLS sessions and connections.
 */
#include "app/relay/http_client.h"

#include <curl/curl.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "core/text.h"

namespace lockwell::relay_client {
namespace {

// These deleters let unique_ptr free each curl object on every early return in send.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ShareDeleter {
  void operator()(CURLSH* h) const { curl_share_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Share = std::unique_ptr<CURLSH, ShareDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// Handles released while four are already idle are destroyed instead of pooled.
constexpr std::size_t kMaxIdleHandles = 4;
constexpr long kMaxRedirects = 5;

// Where one transfer collects its response.
struct Sink {
  std::string body;
  std::string reason;
  // Zero until send copies limits.max_body in; with zero, any body byte would abort the transfer.
  std::size_t max_body = 0;
  // Set by on_body when it aborts the transfer itself, so send can tell that abort from other
  // write errors.
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // With max_body 3 and "abcd" arriving in one chunk, 0 + 4 > 3 aborts the transfer. The same body
  // with max_body 4 fits exactly.
  if (sink->body.size() + n > sink->max_body) {
    sink->too_large = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  sink->body.append(data, n);
  return n;
}

// The value of a "Content-Length: N" header line, when line is one.
std::optional<std::size_t> content_length(std::string_view line) {
  constexpr std::string_view kName = "content-length:";
  // Needs at least one character after the name; a bare "Content-Length:" gives nothing.
  if (line.size() <= kName.size()) return std::nullopt;
  if (!core::equal_ignoring_ascii_case(line.substr(0, kName.size()), kName)) return std::nullopt;
  line.remove_prefix(kName.size());
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  std::size_t value = 0;
  // from_chars stops at the first non-digit, so "Content-Length: 42\r\n" gives 42 and the line
  // ending is ignored.
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
  // end == data means no digit was read, for example with "Content-Length: abc".
  if (ec != std::errc() || end == line.data()) return std::nullopt;
  return value;
}

// Keeps the reason phrase of the last status line ("HTTP/1.1 404 Not Found"); after a redirect
// the final response's line wins.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  // The reason is cleared at each status line, so a status line without a second space leaves it
  // empty. "HTTP/1.1 404 Not Found" gives "Not Found"; "HTTP/2 200" has one space and gives "".
  if (line.starts_with("HTTP/")) {
    sink->reason.clear();
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    const auto first = line.find(' ');
    const auto second = first == line.npos ? line.npos : line.find(' ', first + 1);
    if (second != line.npos) sink->reason = std::string(line.substr(second + 1));
  } else if (auto length = content_length(line); length && *length <= sink->max_body) {
    // One buffer for the whole body: no regrowth copying a few megabytes of values around.
    sink->body.reserve(*length);
  }
  // Returning anything other than n would make curl abort the transfer.
  return n;
}

bool is_token_char(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  // The remaining token characters are these symbols; space, ":" and control bytes are rejected.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// RFC 9110 section 5.1 (field names are tokens) and 5.5 (no CR, LF or NUL in a value).
std::optional<std::string> check_header(const std::string& name, const std::string& value) {
  // Only the name must be non-empty. An empty value is allowed and sent in curl's "name;" form.
  if (name.empty()) return "empty header name";
  for (char c : name) {
    if (!is_token_char(c)) return "invalid character in header name \"" + name + "\"";
  }
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') {
      return "invalid character in the value of header \"" + name + "\"";
    }
  }
  return std::nullopt;
}

// A variable that is set but empty counts as unset.
const char* ca_bundle_from_env() {
  // The same variables, in the same order, as the curl command-line tool.
  if (const char* v = std::getenv("CURL_CA_BUNDLE"); v && *v) return v;
  if (const char* v = std::getenv("SSL_CERT_FILE"); v && *v) return v;
  return nullptr;
}

// One lock per kind of data a share handle protects (curl_lock_data values).
struct ShareLocks {
  // Indexed by curl_lock_data; .at throws for an index beyond the array instead of locking a stray
  // mutex.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

// The access kind is ignored: shared and exclusive requests take the same exclusive mutex.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<ShareLocks*>(user)->locks.at(data).lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<ShareLocks*>(user)->locks.at(data).unlock();
}

}  // namespace

struct HttpClient::Impl {
  // Set once at construction.
  ShareLocks share_locks;
  // Declared after share_locks, so the share handle is cleaned up before the mutexes its callbacks
  // lock.
  Share share;

  std::mutex pool_mutex;
  std::vector<Easy> idle;  // guarded by pool_mutex

  // A pooled handle is reset to default options; send then sets every option it relies on for each
  // request.
  Easy acquire() {
    {
      std::lock_guard lock(pool_mutex);
      if (!idle.empty()) {
        Easy h = std::move(idle.back());
        idle.pop_back();
        curl_easy_reset(h.get());
        return h;
      }
    }
    // Created outside the lock. The result may be null, which send reports as out of memory.
    return Easy(curl_easy_init());
  }

  void release(Easy h) {
    std::lock_guard lock(pool_mutex);
    // A handle beyond the limit is destroyed when h goes out of scope, which calls
    // curl_easy_cleanup.
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(h));
  }
};

// A function-local static is initialised once even when several threads call this at the same
// time.
HttpClient& HttpClient::shared() {
  // Never destroyed: transfers may still run on other threads while static objects go away.
  static HttpClient* client = new HttpClient();
  return *client;
}

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {
  // Must precede every other curl call in the process, and the constructor runs before any send.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  impl_->share.reset(curl_share_init());
  // When the share handle cannot be created, it stays null and transfers run without sharing.
  if (CURLSH* sh = impl_->share.get()) {
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, share_lock);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, share_unlock);
    // The callbacks receive this pointer. Impl is never destroyed, because shared() never deletes
    // the client.
    curl_share_setopt(sh, CURLSHOPT_USERDATA, &impl_->share_locks);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
}

HttpClient::~HttpClient() = default;

std::expected<HttpResponse, TransportError> HttpClient::send(const HttpRequest& request,
                                                             const HttpLimits& limits) {
  Url url(curl_url());
  // curl_url returns null only when it cannot allocate.
  if (!url) return std::unexpected(TransportError{"out of memory"});
  // Paths go out exactly as built: a value named ".." is a path segment of its own, and
  // removing dot segments (RFC 3986 section 5.2.4) would address another resource.
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), CURLU_PATH_AS_IS);
      rc != CURLUE_OK) {
    // Nothing has been sent yet, so the error is marked request_invalid.
    return std::unexpected(TransportError{std::string("invalid URL: ") + curl_url_strerror(rc),
                                          /*request_invalid=*/true});
  }

  Slist headers;
  for (const auto& [name, value] : request.headers) {
    if (auto problem = check_header(name, value)) {
      return std::unexpected(TransportError{*problem, /*request_invalid=*/true});
    }
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    // curl_slist_append returns the list head, usually the same pointer as before. The head is
    // released first so that reset does not free the list it just re-stored.
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) return std::unexpected(TransportError{"out of memory"});
    (void)headers.release();
    headers.reset(grown);
  }
  // A body is sent when one is flagged even if it is empty, as in a DELETE with "{}".
  const bool sends_body = request.has_body || !request.body.empty();
  if (sends_body) {
    // Disable curl's own additions for bodies; a Content-Type we were given still goes out.
    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
      if (curl_strequal(name.c_str(), "Content-Type")) has_content_type = true;
    }
    // "Expect:" and "Content-Type:" with empty values remove headers curl would add for
    // POSTFIELDS. The content-type removal is skipped when the caller set one.
    for (const char* line : {"Expect:", has_content_type ? nullptr : "Content-Type:"}) {
      if (!line) continue;
      curl_slist* grown = curl_slist_append(headers.get(), line);
      if (!grown) return std::unexpected(TransportError{"out of memory"});
      (void)headers.release();
      headers.reset(grown);
    }
  }

  // Taken only after validation, so a rejected request never holds a pooled handle.
  Easy easy = impl_->acquire();
  if (!easy) return std::unexpected(TransportError{"out of memory"});
  CURL* h = easy.get();

  Sink sink;
  sink.max_body = limits.max_body;
  // Lives on this stack frame, which is why it is detached from the handle after perform.
  char errbuf[CURL_ERROR_SIZE] = {};
  const char* protocols = limits.https_only ? "https" : "http,https";

  curl_easy_setopt(h, CURLOPT_SHARE, impl_->share.get());
  curl_easy_setopt(h, CURLOPT_CURLU, url.get());
  // Set on the handle too, not only on the parsed URL, so "/../" segments reach the server as
  // written.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  // Keeps curl from using signals for timeouts, which several threads in one process need.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, limits.connect_timeout_ms);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limits.total_timeout_ms);
  // Set on every request: handles are reused.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, limits.low_speed_seconds);
  // Lets curl refuse a body up front when the server announces a length above max_body; on_body
  // covers bodies of unannounced length.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  if (const char* ca = ca_bundle_from_env()) curl_easy_setopt(h, CURLOPT_CAINFO, ca);

  if (sends_body) {
    // curl reads the body in place without copying. request outlives curl_easy_perform because it
    // is the caller's reference.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // POSTFIELDS makes the request a POST, so every other method replaces the verb.
    if (request.method != "POST") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  } else {
    // A bodiless request is a GET unless a custom verb such as DELETE replaces it.
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (request.method != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }
  // Only GET follows Location, so a body is never replayed to another URL.
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  }

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  // Stays 0 when no response status arrived.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The handle keeps pointers to this call's buffers; drop them before it is pooled.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_CURLU, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);

  // A body cut off for size still counts as a response when a status was received. Example: a 200
  // with "abcd" and max_body 3 returns status 200 with body_too_large set.
  if (rc == CURLE_OK || ((sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) && status != 0)) {
    impl_->release(std::move(easy));
    HttpResponse response;
    response.status = status;
    response.reason = std::move(sink.reason);
    // Inside this branch, rc is not OK only in the overflow case.
    response.body_too_large = rc != CURLE_OK;
    // A truncated body is dropped, so the response body is empty in that case.
    if (!response.body_too_large) response.body = std::move(sink.body);
    return response;
  }
  // The handle is pooled even after a failed transfer; acquire resets it before its next use.
  impl_->release(std::move(easy));
  std::string description = curl_easy_strerror(rc);
  // errbuf adds curl's detailed message, such as the host or TLS cause, to the generic one.
  if (errbuf[0] != '\0') description += std::string(": ") + errbuf;
  return std::unexpected(TransportError{std::move(description)});
}

}  // namespace lockwell::relay_client
