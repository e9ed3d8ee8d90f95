#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace lockwell::update {

// Opens an https download link in the user's browser: runs `xdg-open` (found on PATH) with the
// link as its only argument, never through a shell, in a session of its own and with no
// descriptor but standard input, output and error. Returns once it has started; a thread of
// its own reaps it whenever it ends (some openers run the browser in the foreground), and its
// exit status is not examined. Answers {"opened": url}. Fails with
// "refusing to open a download link that is not https" unless url begins with "https://"
// (case-sensitive), and with "could not open the browser: {error}" when xdg-open cannot start.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> open_download(
    std::string_view url);

}  // namespace lockwell::update
