#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace lockwell::update {

// Largest manifest read from a file or a reply, in bytes (10 MiB).
inline constexpr std::size_t kMaxManifestBytes = 10'485'760;
// Time limits of update requests: a connection must be made within kConnectSeconds (a network
// that drops packets fails fast), and the manifest must have arrived within kManifestSeconds.
inline constexpr long kConnectSeconds = 5;
inline constexpr long kManifestSeconds = 30;

// Where the manifest is read from, first match wins: the LOCKWELL_UPDATE_MANIFEST value (when
// set and valid UTF-8; used unchanged, even when empty), the configuration's `update_manifest`,
// the built-in location.
[[nodiscard]] std::string choose_manifest_location(const std::optional<std::string>& environment,
                                                   const std::optional<std::string>& configured,
                                                   std::string_view built_in);

// The value of LOCKWELL_UPDATE_MANIFEST when it is set to valid UTF-8.
[[nodiscard]] std::optional<std::string> manifest_override_from_environment();

// Reads the manifest text from a location: "file://" + a path (taken as is), else a GET for
// anything beginning with "http", else the file at that path if one exists, else a GET of the
// location as a URL. Fails with the finished text:
//   "cannot read manifest: {error}"          a file that cannot be read or is not UTF-8
//   "cannot reach the update server: {error}" no response (also a location that is no URL)
//   "update server returned {code} {reason}" any status but 200
//   "bad response: {error}"                  a body that is not UTF-8 or is over 10 MiB
// Runs on the calling thread and blocks until the reply has arrived.
[[nodiscard]] std::expected<std::string, std::string> read_manifest_text(std::string_view location);

// A GET of the manifest with the rules and texts of read_manifest_text; with https_only the
// client refuses any other scheme, also on a redirect.
[[nodiscard]] std::expected<std::string, std::string> get_manifest_text(std::string_view url,
                                                                        bool https_only);

// "404 Not Found": the code and its standard reason phrase (the code alone when it has none).
[[nodiscard]] std::string status_text(long status);

// Whether bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
[[nodiscard]] bool is_utf8(std::string_view bytes);

}  // namespace lockwell::update
