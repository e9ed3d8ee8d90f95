#include "app/update/manifest_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "app/relay/http_client.h"
#include "core/unique_fd.h"

namespace lockwell::update {
namespace {

constexpr std::string_view kFilePrefix = "file://";

// generic_category gives the standard text for an errno value, for example "No such file or
// directory".
std::string os_error(int code) { return std::generic_category().message(code); }

// Reads at most kMaxManifestBytes; a longer file is refused rather than read into memory.
std::expected<std::string, std::string> read_file(const std::string& path) {
  // UniqueFd closes the descriptor on every return; O_CLOEXEC keeps it from leaking into programs
  // started later.
  const core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected("cannot read manifest: " + os_error(errno));
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A read interrupted by a signal is retried instead of being reported.
      if (errno == EINTR) continue;
      return std::unexpected("cannot read manifest: " + os_error(errno));
    }
    if (n == 0) break;
    // The size is checked before appending, so memory never holds more than the cap. A file of
    // exactly kMaxManifestBytes is accepted.
    if (text.size() + static_cast<std::size_t>(n) > kMaxManifestBytes) {
      return std::unexpected("cannot read manifest: the file is larger than " +
                             std::to_string(kMaxManifestBytes) + " bytes");
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!is_utf8(text)) return std::unexpected("cannot read manifest: the file is not valid UTF-8");
  return text;
}

}  // namespace

// The status is checked before body_too_large, so a non-200 reply is reported by its status even
// when its body was too large.
std::expected<std::string, std::string> get_manifest_text(std::string_view url, bool https_only) {
  // No headers of our own: the update site needs no credentials and learns nothing about us.
  relay_client::HttpRequest request{.method = "GET", .url = std::string(url)};
  relay_client::HttpLimits limits;
  limits.max_body = kMaxManifestBytes;
  limits.https_only = https_only;
  limits.connect_timeout_ms = kConnectSeconds * 1000;
  limits.total_timeout_ms = kManifestSeconds * 1000;
  auto response = relay_client::HttpClient::shared().send(request, limits);
  if (!response) {
    return std::unexpected("cannot reach the update server: " + response.error().description);
  }
  if (response->status != 200) {
    return std::unexpected("update server returned " + status_text(response->status));
  }
  if (response->body_too_large) {
    return std::unexpected("bad response: the body is larger than " +
                           std::to_string(kMaxManifestBytes) + " bytes");
  }
  if (!is_utf8(response->body)) {
    return std::unexpected("bad response: the body is not valid UTF-8");
  }
  return std::move(response->body);
}

std::string choose_manifest_location(const std::optional<std::string>& environment,
                                     const std::optional<std::string>& configured,
                                     std::string_view built_in) {
  // A present value wins even when it is empty.
  if (environment) return *environment;
  if (configured) return *configured;
  return std::string(built_in);
}

std::optional<std::string> manifest_override_from_environment() {
  const char* value = std::getenv("LOCKWELL_UPDATE_MANIFEST");
  // An override that is not UTF-8 is treated as absent, so the configured or built-in location is
  // used.
  if (value == nullptr || !is_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::expected<std::string, std::string> read_manifest_text(std::string_view location) {
  if (location.starts_with(kFilePrefix)) {
    return read_file(std::string(location.substr(kFilePrefix.size())));
  }
  // Any location starting with "http" goes to the client with https_only false. An empty location
  // or an unknown one that is not an existing path also ends up there, and the client reports the
  // error.
  if (location.starts_with("http")) return get_manifest_text(location, false);
  std::error_code error;
  if (!location.empty() && std::filesystem::exists(std::filesystem::path(location), error)) {
    return read_file(std::string(location));
  }
  return get_manifest_text(location, false);
}

bool is_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    // These bounds narrow only the second byte. For E0 it starts at A0 and for F0 at 90, which
    // refuses overlong forms; for ED it ends at 9F, refusing surrogates; for F4 it ends at 8F,
    // refusing code points above U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its bytes are read. For example,
    // "E2 82 AC" has length 3, a second byte of 82 within 80 to BF, and a third byte of AC, so i
    // advances by 3.
    if (bytes.size() - i < length) return false;
    const auto second = static_cast<unsigned char>(bytes[i + 1]);
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if (next < 0x80 || next > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace lockwell::update
