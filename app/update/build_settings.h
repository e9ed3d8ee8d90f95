#pragma once

#include <string>
#include <string_view>

namespace lockwell::update {

// Values fixed when the application is built (CMake cache variables).

// The running version, e.g. "0.2.0".
[[nodiscard]] std::string_view current_version();
// The manifest key of the platform this binary runs on, e.g. "linux-x86_64".
[[nodiscard]] std::string_view platform_key();
// The update site's base URL, e.g. "https://lockwell.dev".
[[nodiscard]] std::string_view update_site();
// The update site's host name, e.g. "lockwell.dev" (the site text itself when it has no host).
[[nodiscard]] std::string update_site_domain();
// The built-in manifest location: the update site with the path "/updates/latest.json".
[[nodiscard]] std::string built_in_manifest_url();
// The minisign public key every update must be signed with (base64 of the public key file);
// empty when the build has none, and then every installation fails its signature check.
[[nodiscard]] std::string_view updater_public_key();

}  // namespace lockwell::update
