#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lockwell::update {

// What the updater is built from. Plain value.
struct UpdaterConfig {
  std::vector<std::string> endpoints;  // manifest URLs; only the first is read
  std::string public_key;              // minisign public key, base64 of the key file
  std::string platform_key;            // e.g. "linux-x86_64"
  std::string current_version;         // e.g. "0.2.0"
  std::filesystem::path executable;    // the installed executable to replace
  // A download that receives less than kMinDownloadBytesPerSecond for this long fails (it
  // would otherwise keep "Downloading and verifying…" up until the 30-minute limit).
  long stall_seconds = 30;
};

// See UpdaterConfig::stall_seconds.
inline constexpr long kMinDownloadBytesPerSecond = 1024;

// The refusal of any endpoint that is not https.
inline constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";

// Largest update archive downloaded (256 MiB).
inline constexpr std::size_t kMaxArchiveBytes = 256u << 20;

// The trusted comment a release's signature carries: "lockwell {version} {platform}", the
// version exactly as the manifest writes it. The comment is covered by the signature, so it
// binds the archive to one version and one platform (scripts/sign-release writes it).
[[nodiscard]] std::string release_comment(std::string_view version, std::string_view platform);

// A newer version found in the manifest for this platform.
struct Update {
  std::string version;  // as the manifest writes it
  std::string url;      // the archive
  std::optional<std::string> signature;
};

// The updater: reads the manifest from an https endpoint and downloads, verifies and installs
// an update. Immutable once built; its operations block the calling thread, which should not
// be the one that answers the page.
class Updater {
 public:
  // Looks for a newer version with an entry for this platform; nullopt when there is none.
  [[nodiscard]] std::expected<std::optional<Update>, std::string> check() const;
  // Downloads the archive (https only, at most kMaxArchiveBytes).
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> download(
      const Update& update) const;
  // Verifies the archive against the update's minisign signature with the configured key, then
  // that the signed trusted comment is release_comment(update.version, platform) and that this
  // version is newer than the running one: an older, genuinely signed archive offered under a
  // higher version number is refused. Every failure text mentions the signature.
  [[nodiscard]] std::expected<void, std::string> verify(
      const Update& update, const std::vector<std::uint8_t>& archive) const;
  // Installs a verified archive over the configured executable (install_from_archive).
  [[nodiscard]] std::expected<void, std::string> install(
      const std::vector<std::uint8_t>& archive) const;

 private:
  friend class UpdaterBuilder;
  explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}
  UpdaterConfig config_;
};

// Collects the updater's settings; build() checks them.
class UpdaterBuilder {
 public:
  explicit UpdaterBuilder(UpdaterConfig config) : config_(std::move(config)) {}

  // Replaces the endpoints with `url`. Fails with "bad update endpoint: {error}" when it is no
  // URL, with kInsecureEndpoint when its scheme is not https.
  [[nodiscard]] std::expected<void, std::string> set_endpoint(std::string_view url);

  // Fails when there is no endpoint or one is not an https URL.
  [[nodiscard]] std::expected<Updater, std::string> build() const;

 private:
  UpdaterConfig config_;
};

// The outcome of a finished installation attempt.
struct InstallResult {
  bool installed = false;
  std::string version;  // set when installed

  // {"installed": true, "version"} or {"installed": false, "reason": "no update available"}.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// Runs a whole installation: the override (when it begins with "http") replaces the configured
// endpoint, then check, download, verify and install, in that order; nothing is installed
// unless the signature verified. Fails with the endpoint texts unchanged, or with the
// explain_update() sentence for a failed check, download, verification or installation.
// Only one installation runs at a time in the process: a call made while another runs fails
// at once with "An update is already being installed; wait until it has finished."
[[nodiscard]] std::expected<InstallResult, std::string> install_update(
    const UpdaterConfig& config, const std::optional<std::string>& manifest_override,
    std::string_view site_domain);

// The sentence people read for an updater error (first match wins, case-sensitive):
// "secure protocol" → the https sentence; "signature" or "minisign" → the signature sentence
// ending in `site_domain` and a full stop; else "Could not install the update: {error}".
[[nodiscard]] std::string explain_update(std::string_view error, std::string_view site_domain);

}  // namespace lockwell::update
