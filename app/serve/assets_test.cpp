/*
 * Checks the compiled-in page against its sources. The checks cover the exact set of files and
 * their MIME types, byte equality with ui/ and with the built bundle, the shape of the bundled
 * script, fallback to index.html, build-id stamping into index.html, and the tray image's PNG
 * header.
 */
#include "app/serve/assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>

namespace lockwell::shell {
namespace {

// Views the bytes as characters with their exact size; no terminator is needed.
std::string text_of(const Asset& asset) {
  return {reinterpret_cast<const char*>(asset.bytes.data()), asset.bytes.size()};
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Assets, EveryPageFileIsCompiledInWithItsType) {
  const struct {
    const char* path;
    const char* mime;
  } expected[] = {
      {"/index.html", "text/html; charset=utf-8"},  {"/app.js", "text/javascript; charset=utf-8"},
      {"/app.css", "text/css; charset=utf-8"},      {"/fonts/Manrope-400.woff2", "font/woff2"},
      {"/fonts/Manrope-500.woff2", "font/woff2"},   {"/fonts/Manrope-600.woff2", "font/woff2"},
      {"/fonts/Manrope-700.woff2", "font/woff2"},   {"/fonts/SpaceMono-400.woff2", "font/woff2"},
      {"/fonts/SpaceMono-700.woff2", "font/woff2"},
  };
  // The count must match the nine listed files, so an extra compiled-in asset also fails.
  ASSERT_EQ(page_assets().size(), std::size(expected));
  for (const auto& e : expected) {
    SCOPED_TRACE(e.path);
    const Asset& asset = asset_for_path(e.path);
    EXPECT_EQ(asset.path, e.path);
    EXPECT_EQ(asset.mime, e.mime);
    // app.js is compared with the bundle in the build directory. index.html is skipped here
    // because the build id is stamped into it; BuildIdIsStampedIntoThePage covers that.
    if (std::string_view(e.path) == "/app.js") {
      EXPECT_TRUE(text_of(asset) == read_file(LOCKWELL_BINARY_DIR "/ui/app.js"))
          << "the compiled-in script differs from the bundled one";
    } else if (std::string_view(e.path) != "/index.html") {
      EXPECT_TRUE(text_of(asset) == read_file(std::string(LOCKWELL_SOURCE_DIR "/ui") + e.path))
          << "the compiled-in copy differs from ui" << e.path;
    }
  }
}

// The script ships as one classic script bundled from the modules in ui/src/: strict, wrapped
// in a function (the page loads it with a plain script element), with every module in it.
TEST(Assets, ScriptIsEveryModuleBundledIntoOneStrictClassicScript) {
  const std::string script = text_of(asset_for_path("/app.js"));
  ASSERT_TRUE(script.starts_with("\"use strict\";\n(() => {\n")) << script.substr(0, 80);
  EXPECT_TRUE(script.ends_with("})();\n"));
  int modules = 0;
  for (const auto& entry : std::filesystem::directory_iterator(LOCKWELL_SOURCE_DIR "/ui/src")) {
    if (entry.path().extension() != ".js") continue;
    ++modules;
    const std::string name = entry.path().filename().string();
    // esbuild heads each module's code with its path.
    EXPECT_NE(script.find("\n  // ui/src/" + name + "\n"), std::string::npos)
        << name << " is not in the bundle";
  }
  // More than one module must exist, so the bundle really joins several files.
  EXPECT_GT(modules, 1);
  std::istringstream lines(script);
  // After any leading spaces, no line may begin with import or export, which a classic script
  // cannot run.
  for (std::string line; std::getline(lines, line);) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    const std::string_view code = std::string_view(line).substr(start);
    EXPECT_FALSE(code.starts_with("import ") || code.starts_with("export ")) << line;
  }
}

TEST(Assets, UnknownPathsAnswerIndexAndQueriesAreIgnored) {
  // "/../etc/passwd" matches no entry and falls back to index.html. "/index.html#x" is cut at '#'.
  for (const char* path :
       {"/", "", "/settings", "/fonts/Nope.woff2", "/../etc/passwd", "/index.html#x"}) {
    EXPECT_EQ(asset_for_path(path).path, "/index.html") << path;
  }
  EXPECT_EQ(asset_for_path("/app.js?v=0123abcd").path, "/app.js");
  EXPECT_EQ(asset_for_path("/app.css?v=1#top").path, "/app.css");
}

TEST(Assets, BuildIdIsStampedIntoThePage) {
  const std::string id(build_id());
  ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}"))) << id;
  const std::string html = text_of(asset_for_path("/index.html"));
  EXPECT_NE(html.find(R"(<meta name="lockwell-build" content=")" + id + "\">"), std::string::npos);
  EXPECT_NE(html.find("app.css?v=" + id + "\""), std::string::npos);
  EXPECT_NE(html.find("app.js?v=" + id + "\""), std::string::npos);
  // The placeholder token must be gone from the page.
  EXPECT_EQ(html.find("@LOCKWELL_BUILD_ID@"), std::string::npos);
}

TEST(Assets, TrayIconIsAnEighteenPixelPng) {
  const auto png = tray_icon_png();
  ASSERT_GT(png.size(), 24u);
  // Bytes 1 to 3 of the PNG signature spell "PNG".
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(png.data()) + 1, 3), "PNG");
  // IHDR width and height, big-endian, right after the signature and the chunk header.
  EXPECT_EQ(png[19], 18);
  EXPECT_EQ(png[23], 18);
}

}  // namespace
}  // namespace lockwell::shell
