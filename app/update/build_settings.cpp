/*
 * Returns the values compiled in as macros and derives the update host and the manifest URL from
 * the update site.
 */
#include "app/update/build_settings.h"

#include "app/update/url.h"
#include "core/text.h"

namespace lockwell::update {

std::string_view current_version() { return LOCKWELL_VERSION; }
std::string_view platform_key() { return LOCKWELL_PLATFORM_KEY; }
std::string_view update_site() { return LOCKWELL_UPDATE_SITE; }
std::string_view updater_public_key() { return LOCKWELL_UPDATER_PUBKEY; }

// Falls back to the whole site text when parse_url fails or finds no host.
std::string update_site_domain() {
  if (auto url = parse_url(update_site()); url && !url->host.empty()) return url->host;
  return std::string(update_site());
}

std::string built_in_manifest_url() {
  return std::string(core::without_trailing_slashes(update_site())) + "/updates/latest.json";
}

}  // namespace lockwell::update
