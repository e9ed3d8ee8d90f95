#pragma once

// The page's files, compiled into the binary, and the policy they are served with. Both the
// desktop web view (lockwell:// scheme) and `lockwell serve` answer from here. Immutable;
// safe from any thread.

#include <cstdint>
#include <span>
#include <string_view>

namespace lockwell::shell {

struct Asset {
  std::string_view path;  // absolute, "/index.html"
  std::string_view mime;  // the Content-Type to answer with
  std::span<const unsigned char> bytes;
};

// Content-Security-Policy sent with every asset. Scripts only from the compiled-in files,
// inline styles allowed, images from the files or data: URLs, connections only to the page's
// own origin (the bridge's loopback origin in `lockwell serve`; in the web view the bridge is
// a message handler and 'self' is the lockwell:// scheme, which serves nothing but the files).
inline constexpr std::string_view kContentPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; connect-src 'self'";

// Every servable file (index.html, app.js, app.css, the six fonts).
[[nodiscard]] std::span<const Asset> page_assets();

// The asset for a request path. The query and fragment are ignored; a path that names no
// asset answers index.html.
[[nodiscard]] const Asset& asset_for_path(std::string_view path);

// Eight lowercase hex digits derived from the page's files; stamped into index.html.
[[nodiscard]] std::string_view build_id();

// The 18 x 18 black-on-transparent tray image (PNG).
[[nodiscard]] std::span<const unsigned char> tray_icon_png();

}  // namespace lockwell::shell
