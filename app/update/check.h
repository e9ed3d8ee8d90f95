#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/update/manifest.h"

namespace lockwell::update {

// The answer to "is there a newer version for this platform?".
struct CheckResult {
  bool available = false;
  std::string current;
  // Set only when available.
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;

  // {"available", "current"} and, when available, "version", "notes", "pub_date", "url".
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// Compares a decoded manifest with the running version: available only when the manifest's
// version is newer (is_newer) and it has an entry named exactly `platform`.
[[nodiscard]] CheckResult evaluate(const Manifest& manifest, std::string_view current,
                                   std::string_view platform);

// Reads the manifest at `location` (read_manifest_text), decodes it and evaluates it. Fails with
// the texts of read_manifest_text or "manifest is not valid: {error}". Nothing is cached.
[[nodiscard]] std::expected<CheckResult, std::string> check_for_update(std::string_view location,
                                                                       std::string_view current,
                                                                       std::string_view platform);

}  // namespace lockwell::update
