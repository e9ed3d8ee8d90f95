#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lockwell::update {

// Opens an https download link in the user's browser: runs `xdg-open` (found on PATH) with the
// link as its only argument, never through a shell, and waits for it to finish; its exit
// status is not examined. Answers {"opened": url}. Fails with
// "refusing to open a download link that is not https" unless url begins with "https://"
// (case-sensitive), and with "could not open the browser: {error}" when xdg-open cannot start.
// Blocks the calling thread.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> open_download(std::string_view url);

}  // namespace lockwell::update
