#include "app/update/build_settings.h"

#include "app/update/url.h"

namespace lockwell::update {

std::string_view current_version() { return LOCKWELL_VERSION; }
std::string_view platform_key() { return LOCKWELL_PLATFORM_KEY; }
std::string_view update_site() { return LOCKWELL_UPDATE_SITE; }
std::string_view updater_public_key() { return LOCKWELL_UPDATER_PUBKEY; }

std::string update_site_domain() {
  if (auto url = parse_url(update_site()); url && !url->host.empty()) return url->host;
  return std::string(update_site());
}

std::string built_in_manifest_url() {
  std::string site(update_site());
  while (site.ends_with('/')) site.pop_back();
  return site + "/updates/latest.json";
}

}  // namespace lockwell::update
