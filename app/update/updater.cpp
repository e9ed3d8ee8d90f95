/*
 * Checks for, downloads, verifies and installs a newer release of the program. install_update
 * drives the sequence. It takes a process-wide lock and lets UpdaterBuilder apply an optional
 * endpoint override and refuse any endpoint that is not https. It then calls the built Updater's
 * check, download, verify and install in that order and stops at the first failure. The executable
 * is touched only after minisign has authenticated the downloaded bytes. explain_update turns
 * failure texts from the later steps into readable sentences.
 */
#include "app/update/updater.h"

#include <mutex>

#include "app/relay/http_client.h"
#include "app/update/install.h"
#include "app/update/manifest.h"
#include "app/update/manifest_source.h"
#include "app/update/minisign.h"
#include "app/update/url.h"
#include "app/update/version.h"

namespace lockwell::update {
namespace {

std::expected<void, std::string> require_https(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected("bad update endpoint: " + parsed.error());
  if (parsed->scheme != "https") return std::unexpected(std::string(kInsecureEndpoint));
  return {};
}

// Held for the whole of an installation so two never write over the executable at once.
std::mutex& installation_mutex() {
  // A function-local static is constructed once, on first use, and thread-safely, so every caller
  // shares this one mutex.
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::string release_comment(std::string_view version, std::string_view platform) {
  return "lockwell " + std::string(version) + " " + std::string(platform);
}

std::expected<void, std::string> UpdaterBuilder::set_endpoint(std::string_view url) {
  if (auto secure = require_https(url); !secure) return secure;
  config_.endpoints = {std::string(url)};
  return {};
}

std::expected<Updater, std::string> UpdaterBuilder::build() const {
  if (config_.endpoints.empty()) return std::unexpected("no updater endpoint is configured");
  // Every endpoint is checked, not only one set by set_endpoint, because endpoints taken straight
  // from the UpdaterConfig have not been checked yet.
  for (const auto& endpoint : config_.endpoints) {
    if (auto secure = require_https(endpoint); !secure) return std::unexpected(secure.error());
  }
  return Updater(config_);
}

std::expected<std::optional<Update>, std::string> Updater::check() const {
  // Only the first endpoint is read; build() guarantees it exists and is https.
  auto text = get_manifest_text(config_.endpoints.front(), /*https_only=*/true);
  if (!text) return std::unexpected(std::move(text.error()));
  auto manifest = decode_manifest(*text);
  if (!manifest) return std::unexpected("manifest is not valid: " + manifest.error());
  // A manifest version equal to or older than the running one, e.g. "0.2.0" against "0.2.0",
  // yields nullopt, not an error.
  if (!is_newer(manifest->version, config_.current_version)) return std::nullopt;
  // Only this platform's own archive is ever offered: a build for one system must never
  // install the executable of another.
  const auto entry = manifest->platforms.find(config_.platform_key);
  if (entry == manifest->platforms.end()) return std::nullopt;
  return Update{
      .version = manifest->version, .url = entry->second.url, .signature = entry->second.signature};
}

std::expected<std::vector<std::uint8_t>, std::string> Updater::download(
    const Update& update) const {
  auto parsed = parse_url(update.url);
  if (!parsed) return std::unexpected("the archive URL is not valid: " + parsed.error());
  if (parsed->scheme != "https") {
    return std::unexpected("the archive must be downloaded over a secure protocol like `https`");
  }
  relay_client::HttpRequest request{.method = "GET", .url = update.url};
  relay_client::HttpLimits limits;
  limits.max_body = kMaxArchiveBytes;
  limits.https_only = true;
  limits.connect_timeout_ms = kConnectSeconds * 1000;
  limits.total_timeout_ms = 30 * 60 * 1000;  // a large archive on a slow line
  // With the default stall_seconds of 30, a transfer that stays under 1024 bytes per second for 30
  // seconds fails long before the 1,800,000 ms total limit.
  limits.low_speed_bytes = kMinDownloadBytesPerSecond;
  limits.low_speed_seconds = config_.stall_seconds;
  auto response = relay_client::HttpClient::shared().send(request, limits);
  if (!response) {
    return std::unexpected("cannot download the update: " + response.error().description);
  }
  // The status is tested first, so a non-200 reply is reported by its status even when its body
  // was also too large.
  if (response->status != 200) {
    return std::unexpected("the download returned " + status_text(response->status));
  }
  if (response->body_too_large) {
    return std::unexpected("the archive is larger than " + std::to_string(kMaxArchiveBytes) +
                           " bytes");
  }
  return std::vector<std::uint8_t>(response->body.begin(), response->body.end());
}

std::expected<void, std::string> Updater::verify(const Update& update,
                                                 const std::vector<std::uint8_t>& archive) const {
  if (!update.signature) return std::unexpected("the update has no signature");
  auto key = minisign::decode_public_key(config_.public_key);
  if (!key) return std::unexpected(key.error());
  auto signature = minisign::decode_signature(*update.signature);
  if (!signature) return std::unexpected(signature.error());
  if (auto verified = minisign::verify(*key, *signature, archive); !verified) return verified;

  // Only now is the trusted comment known to come from the key's owner.
  const std::string expected = release_comment(update.version, config_.platform_key);
  // Example: for update.version "0.3.0" on "linux-x86_64" the comment must read "lockwell 0.3.0
  // linux-x86_64". An archive genuinely signed as "lockwell 0.1.0 linux-x86_64" but listed under
  // 0.3.0 fails here.
  if (signature->trusted_comment != expected) {
    return std::unexpected("the signature is for \"" + signature->trusted_comment +
                           "\", not for \"" + expected + "\"");
  }
  // check() compared the manifest's version already, but only now, after the comment matched, is
  // that version backed by the signature.
  if (!is_newer(update.version, config_.current_version)) {
    return std::unexpected("the signature is for version " + update.version +
                           ", which is not newer than the running " + config_.current_version);
  }
  return {};
}

std::expected<void, std::string> Updater::install(const std::vector<std::uint8_t>& archive) const {
  return install_from_archive(archive, config_.executable);
}

std::expected<InstallResult, std::string> install_update(
    const UpdaterConfig& config, const std::optional<std::string>& manifest_override,
    std::string_view site_domain) {
  // With try_to_lock, a concurrent second call fails at once instead of waiting. The lock is
  // released when this function returns, on every path.
  std::unique_lock lock(installation_mutex(), std::try_to_lock);
  if (!lock.owns_lock()) {
    return std::unexpected("An update is already being installed; wait until it has finished.");
  }

  UpdaterBuilder builder(config);
  // A "file://" location or a plain path serves the check only; installing always goes over
  // the network to an https endpoint.
  if (manifest_override && manifest_override->starts_with("http")) {
    if (auto replaced = builder.set_endpoint(*manifest_override); !replaced) {
      return std::unexpected(replaced.error());
    }
  }
  auto updater = builder.build();
  if (!updater) return std::unexpected(updater.error());

  auto update = updater->check();
  if (!update) return std::unexpected(explain_update(update.error(), site_domain));
  // No newer version, or none for this platform, is a success with installed false.
  if (!*update) return InstallResult{.installed = false};

  auto archive = updater->download(**update);
  if (!archive) return std::unexpected(explain_update(archive.error(), site_domain));
  if (auto verified = updater->verify(**update, *archive); !verified) {
    return std::unexpected(explain_update(verified.error(), site_domain));
  }
  if (auto installed = updater->install(*archive); !installed) {
    return std::unexpected(explain_update(installed.error(), site_domain));
  }
  return InstallResult{.installed = true, .version = (*update)->version};
}

nlohmann::ordered_json InstallResult::to_json() const {
  if (installed) return {{"installed", true}, {"version", version}};
  return {{"installed", false}, {"reason", "no update available"}};
}

std::string explain_update(std::string_view error, std::string_view site_domain) {
  // Matching is by substring, in this order. The download's "must be downloaded over a secure
  // protocol" text hits the first branch. The texts verify() builds itself all contain "signature"
  // and hit the second.
  if (error.find("secure protocol") != std::string_view::npos) {
    return "The update server must be reachable over https. Plain http is refused, because an "
           "unencrypted update channel is somewhere a binary can be swapped in transit.";
  }
  if (error.find("signature") != std::string_view::npos ||
      error.find("minisign") != std::string_view::npos) {
    return "This update failed its signature check and was NOT installed. Do not install it by "
           "hand - download only from " +
           std::string(site_domain) + ".";
  }
  return "Could not install the update: " + std::string(error);
}

}  // namespace lockwell::update
