/*
 * Decides whether a newer build exists: check_for_update reads the manifest text, decodes it and
 * hands it to evaluate, which fills a CheckResult that to_json turns into the reported object.
 */
#include "app/update/check.h"

#include "app/update/manifest_source.h"
#include "app/update/version.h"

namespace lockwell::update {
namespace {

// Absent notes or dates become JSON null, so those keys still appear when an update is available.
nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json CheckResult::to_json() const {
  nlohmann::ordered_json result = {{"available", available}, {"current", current}};
  if (available) {
    result["version"] = version;
    result["notes"] = text_or_null(notes);
    result["pub_date"] = text_or_null(pub_date);
    result["url"] = url;
  }
  return result;
}

CheckResult evaluate(const Manifest& manifest, std::string_view current,
                     std::string_view platform) {
  // The result starts unavailable with only current set, so every early return serializes as just
  // available and current.
  CheckResult result{.current = std::string(current)};
  if (!is_newer(manifest.version, current)) return result;
  // Exact, case-sensitive key match; a newer version without this platform's entry stays
  // unavailable.
  const auto entry = manifest.platforms.find(platform);
  if (entry == manifest.platforms.end()) return result;
  result.available = true;
  result.version = manifest.version;
  result.notes = manifest.notes;
  result.pub_date = manifest.pub_date;
  result.url = entry->second.url;
  return result;
}

std::expected<CheckResult, std::string> check_for_update(std::string_view location,
                                                         std::string_view current,
                                                         std::string_view platform) {
  auto text = read_manifest_text(location);
  if (!text) return std::unexpected(std::move(text.error()));
  auto manifest = decode_manifest(*text);
  if (!manifest) return std::unexpected("manifest is not valid: " + manifest.error());
  return evaluate(*manifest, current, platform);
}

}  // namespace lockwell::update
