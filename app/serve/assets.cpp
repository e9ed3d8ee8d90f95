/*
 * Turns the build-generated page table into Asset values: on first use, table() copies every
 * kPageFiles entry once into a function-local static vector. page_assets() hands that vector out
 * as a span, and asset_for_path() scans it in order. Extra files stay out of it, so
 * tray_icon_png() searches kExtraFiles directly.
 */
#include "app/serve/assets.h"

#include <vector>

#include "app/serve/asset_table.h"

namespace lockwell::shell {
namespace {

const std::vector<Asset>& table() {
  static const std::vector<Asset> assets = [] {
    std::vector<Asset> out;
    for (std::size_t i = 0; i < detail::kPageFileCount; ++i) {
      const auto& f = detail::kPageFiles[i];
      out.push_back({f.path, f.mime, f.bytes});
    }
    return out;
  }();
  return assets;
}

}  // namespace

std::span<const Asset> page_assets() { return table(); }

const Asset& asset_for_path(std::string_view path) {
  // Cuts at whichever of '?' or '#' comes first, so "/app.css?v=1#top" becomes "/app.css"; with
  // neither present, npos keeps the whole path.
  path = path.substr(0, path.find_first_of("?#"));
  const Asset* index = nullptr;
  for (const Asset& asset : table()) {
    if (asset.path == path) return asset;
    if (asset.path == "/index.html") index = &asset;
  }
  // index is remembered during the same scan, so a miss needs no second pass.
  return *index;  // the build always embeds index.html
}

std::string_view build_id() { return detail::kBuildId; }

std::span<const unsigned char> tray_icon_png() {
  for (std::size_t i = 0; i < detail::kExtraFileCount; ++i) {
    if (detail::kExtraFiles[i].path == "/icons/tray.png") return detail::kExtraFiles[i].bytes;
  }
  return {};
}

}  // namespace lockwell::shell
