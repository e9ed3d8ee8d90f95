/*
 * Tests the update check: version comparison and part parsing, manifest decoding and its error
 * texts, evaluate and to_json, choosing and reading the manifest location, the built-in URL,
 * status texts and UTF-8 validation, most against a running version "0.2.0".
 */
#include "app/update/check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/update/build_settings.h"
#include "app/update/manifest.h"
#include "app/update/manifest_source.h"
#include "app/update/version.h"
#include "tests/support/temp_folder.h"

namespace lockwell::update {
namespace {

TEST(Version, ComparesAgainstTheRunningVersion) {
  struct Case {
    const char* offered;
    bool newer;
  };
  // Parts compare as numbers with missing parts taken as zero, so "0.10" is newer than "0.2.0" and
  // "0.2" equals it; lowercase leading v's are dropped, but "V1.0.0" is not newer.
  const Case cases[] = {
      {"0.2.1", true},
      {"0.10", true},
      {"1", true},
      {"0.2.0-1", true},
      {"v0.3.0", true},
      {"vvv0.2.1", true},
      {"0.2.0.0.1", true},
      {"0.2", false},
      {"0.2.0-beta", false},
      {"0.2.x", false},
      {"v0.2.0", false},
      {"0.2.0", false},
      {"0.1.9", false},
      {"99999999999999999999", false},
      {"", false},
      {"0.2.+1", true},
      {"V1.0.0", false},
      {"0.2.0+5", true},
      {"18446744073709551615", true},
  };
  // A part that is no number counts as zero, as does one beyond 64 bits, so "0.2.x" and
  // "99999999999999999999" are not newer while the 64-bit maximum is.
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer(c.offered, "0.2.0"), c.newer) << c.offered;
  }
}

// Only digits with an optional leading plus parse; a minus, a space, a trailing letter or a value
// past 2^64 - 1 yields 0.
TEST(Version, PartsAreUnsigned64BitNumbersOrZero) {
  EXPECT_EQ(version_part("42"), 42u);
  EXPECT_EQ(version_part("+7"), 7u);
  EXPECT_EQ(version_part("18446744073709551615"), 18446744073709551615u);
  EXPECT_EQ(version_part("18446744073709551616"), 0u);
  EXPECT_EQ(version_part(""), 0u);
  EXPECT_EQ(version_part("+"), 0u);
  EXPECT_EQ(version_part("1a"), 0u);
  EXPECT_EQ(version_part("-1"), 0u);
  EXPECT_EQ(version_part(" 1"), 0u);
}

// Unknown members such as "extra" and "size" are ignored, whitespace after the object is accepted,
// and a null signature decodes to nullopt.
TEST(Manifest, DecodesTheMembersItKnows) {
  auto manifest = decode_manifest(R"({
    "version": "v0.3.0", "notes": "Faster.", "pub_date": "2024-05-01T10:00:00Z",
    "extra": {"anything": [1, 2]},
    "platforms": {
      "linux-x86_64": {"url": "https://x/a.tar.gz", "signature": "c2ln", "size": 3},
      "darwin-aarch64": {"url": "https://x/b.tar.gz", "signature": null}
    }
  }  )"
                                  "\n\t ");
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->version, "v0.3.0");
  EXPECT_EQ(manifest->notes, "Faster.");
  EXPECT_EQ(manifest->pub_date, "2024-05-01T10:00:00Z");
  ASSERT_EQ(manifest->platforms.size(), 2u);
  EXPECT_EQ(manifest->platforms.at("linux-x86_64").url, "https://x/a.tar.gz");
  EXPECT_EQ(manifest->platforms.at("linux-x86_64").signature, "c2ln");
  EXPECT_EQ(manifest->platforms.at("darwin-aarch64").signature, std::nullopt);

  // Only "version" is required: missing notes, pub_date and platforms decode as nullopt and an
  // empty map.
  auto bare = decode_manifest(R"({"version": "1", "notes": null})");
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_EQ(bare->notes, std::nullopt);
  EXPECT_EQ(bare->pub_date, std::nullopt);
  EXPECT_TRUE(bare->platforms.empty());
}

// Members are type-checked and duplicate names are refused at any depth, inside a platform entry
// and between platform names alike; each message names the JSON type found.
TEST(Manifest, RefusesInvalidDocuments) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"notes": "x"})", "missing member \"version\""},
      {R"({"version": 3})", "member \"version\" is number, expected a string"},
      {R"({"version": null})", "member \"version\" is null, expected a string"},
      {R"({"version": "1", "version": "2"})", "member \"version\" appears twice"},
      {R"({"version": "1", "x": 1, "x": 2})", "member \"x\" appears twice"},
      {R"({"version": "1", "platforms": {"a": {"url": "u", "url": "v"}}})",
       "member \"url\" appears twice"},
      {R"({"version": "1", "platforms": {"a": {"url": "u"}, "a": {"url": "v"}}})",
       "member \"a\" appears twice"},
      {R"({"version": "1", "notes": 5})", "member \"notes\" is number, expected a string or null"},
      {R"({"version": "1", "pub_date": []})",
       "member \"pub_date\" is array, expected a string or null"},
      {R"({"version": "1", "platforms": null})",
       "member \"platforms\" is null, expected an object"},
      {R"({"version": "1", "platforms": {"a": "u"}})",
       "platform \"a\" is string, expected an object"},
      {R"({"version": "1", "platforms": {"a": {"signature": "s"}}})",
       "missing member \"url\" of platform \"a\""},
      {R"({"version": "1", "platforms": {"a": {"url": 1}}})",
       "member \"url\" of platform \"a\" is number, expected a string"},
      {R"({"version": "1", "platforms": {"a": {"url": "u", "signature": 1}}})",
       "member \"signature\" of platform \"a\" is number, expected a string or null"},
      {R"(["version"])", "the manifest is array, expected an object"},
  };
  for (const auto& c : cases) {
    auto manifest = decode_manifest(c.text);
    ASSERT_FALSE(manifest.has_value()) << c.text;
    EXPECT_EQ(manifest.error(), c.error) << c.text;
  }
  // The JSON reader's own descriptions, without its internal tag.
  for (const char* text :
       {R"({"version": "1"} x)", R"({"version": "1"}{})", "", "{", "{\"version\": \"\xff\"}"}) {
    // Trailing text, a second document, empty input and an unclosed object are reader errors, not
    // manifest errors.
    auto manifest = decode_manifest(text);
    ASSERT_FALSE(manifest.has_value()) << text;
    EXPECT_TRUE(manifest.error().starts_with("parse error")) << manifest.error();
  }
}

// Availability needs a strictly newer version and a platform key equal to "linux-x86_64" byte for
// byte; "Linux-x86_64" or no platforms member leaves it unavailable.
TEST(Check, AvailableOnlyForANewerVersionWithThisPlatformsEntry) {
  // Appends the optional platforms member after the version and dereferences unchecked, since
  // every case decodes.
  const auto manifest = [](const char* version, const char* platforms) {
    return *decode_manifest(std::string(R"({"version": ")") + version + "\"" + platforms + "}");
  };
  const char* ours = R"(, "platforms": {"linux-x86_64": {"url": "https://x/new.tar.gz"}})";
  struct Case {
    const char* version;
    const char* platforms;
    bool available;
  };
  const Case cases[] = {
      {"0.2.0", ours, false},
      {"v0.3.0", ours, true},
      {"0.2.0-beta", ours, false},
      {"0.2.0-1", ours, true},
      {"99999999999999999999", ours, false},
      {"0.3.0", R"(, "platforms": {"darwin-aarch64": {"url": "https://x/mac.tar.gz"}})", false},
      {"0.3.0", R"(, "platforms": {"Linux-x86_64": {"url": "https://x/new.tar.gz"}})", false},
      {"0.3.0", R"(, "platforms": {})", false},
      {"0.3.0", "", false},
  };
  for (const auto& c : cases) {
    const auto result = evaluate(manifest(c.version, c.platforms), "0.2.0", "linux-x86_64");
    EXPECT_EQ(result.available, c.available) << c.version << c.platforms;
    if (!c.available) {
      // An unavailable result serializes with only its two members, in that order.
      EXPECT_EQ(result.to_json().dump(), R"({"available":false,"current":"0.2.0"})");
    }
  }

  // With no notes or pub_date in the manifest both serialize as null, and the version keeps its
  // leading v.
  const auto newer = evaluate(manifest("v0.3.0", ours), "0.2.0", "linux-x86_64");
  EXPECT_EQ(newer.to_json().dump(),
            R"({"available":true,"current":"0.2.0","version":"v0.3.0","notes":null,)"
            R"("pub_date":null,"url":"https://x/new.tar.gz"})");
}

// Each test gets its own temporary folder; dir_ is declared after folder_ so folder_ exists when
// dir_ is initialised from it.
class TempDir : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const std::string& text) {
    const auto path = dir_ / name;
    // Binary mode, so the written bytes, non-ASCII ones included, reach the file unchanged.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  test::TempFolder folder_{"check"};
  const std::filesystem::path dir_ = folder_.path();
};

using ManifestLocation = TempDir;

TEST_F(ManifestLocation, FirstOfEnvironmentConfigurationBuiltIn) {
  // The environment wins even when empty: only nullopt falls through to the configuration and then
  // the built-in value.
  EXPECT_EQ(choose_manifest_location("env", "conf", "builtin"), "env");
  EXPECT_EQ(choose_manifest_location("", "conf", "builtin"), "");
  EXPECT_EQ(choose_manifest_location(std::nullopt, "conf", "builtin"), "conf");
  EXPECT_EQ(choose_manifest_location(std::nullopt, std::nullopt, "builtin"), "builtin");

  ::setenv("LOCKWELL_UPDATE_MANIFEST", "", 1);
  // An empty variable is an empty override, not unset; the raw-byte value below yields nullopt
  // like an unset one.
  EXPECT_EQ(manifest_override_from_environment(), "");
  ::setenv("LOCKWELL_UPDATE_MANIFEST", "\xff\xfe", 1);
  EXPECT_EQ(manifest_override_from_environment(), std::nullopt);
  ::unsetenv("LOCKWELL_UPDATE_MANIFEST");
  EXPECT_EQ(manifest_override_from_environment(), std::nullopt);
}

TEST_F(ManifestLocation, ReadsFileLocationsAndPlainPaths) {
  const std::string text = R"({"version": "0.3.0", "platforms": {"linux-x86_64": {"url": "u"}}})";
  const auto path = write("latest.json", text);
  EXPECT_EQ(read_manifest_text("file://" + path.string()), text);
  EXPECT_EQ(read_manifest_text(path.string()), text);

  // "file://" + a relative path is relative to the working directory.
  const auto before = std::filesystem::current_path();
  // The working directory is process-wide; EXPECT rather than ASSERT lets the restore below run
  // even when a read fails.
  std::filesystem::current_path(dir_);
  EXPECT_EQ(read_manifest_text("file://latest.json"), text);
  EXPECT_EQ(read_manifest_text("latest.json"), text);
  std::filesystem::current_path(before);

  // End to end from a file location: 0.3.0 is newer than 0.2.0 and the manifest lists this
  // platform.
  auto result = check_for_update("file://" + path.string(), "0.2.0", "linux-x86_64");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->available);
}

TEST_F(ManifestLocation, ReportsEachFailureWithItsOwnText) {
  // File errors carry the system's errno text after the common prefix.
  EXPECT_EQ(read_manifest_text("file://" + (dir_ / "missing.json").string()).error(),
            "cannot read manifest: No such file or directory");
  EXPECT_EQ(read_manifest_text("file://" + dir_.string()).error(),
            "cannot read manifest: Is a directory");
  const auto latin1 = write("latin1.json", "{\"version\": \"caf\xe9\"}");
  EXPECT_EQ(read_manifest_text("file://" + latin1.string()).error(),
            "cannot read manifest: the file is not valid UTF-8");
  // One byte over kMaxManifestBytes is refused; the message shows that limit is 10485760 bytes.
  const auto huge = write("huge.json", std::string(kMaxManifestBytes + 1, ' '));
  EXPECT_EQ(read_manifest_text(huge.string()).error(),
            "cannot read manifest: the file is larger than 10485760 bytes");

  // Neither a file nor a URL: the request cannot even start.
  for (const char* location : {"", "no-such-file.json"}) {
    // A location that is no existing file is taken as a URL, so its failure carries the server
    // prefix.
    auto text = read_manifest_text(location);
    ASSERT_FALSE(text.has_value());
    EXPECT_TRUE(text.error().starts_with("cannot reach the update server: ")) << text.error();
  }

  const auto bad = write("bad.json", R"({"notes": "no version"})");
  // Decode failures reach check_for_update's caller with the manifest prefix added.
  EXPECT_EQ(check_for_update(bad.string(), "0.2.0", "linux-x86_64").error(),
            "manifest is not valid: missing member \"version\"");
}

// Holds for whatever site the build configured: an https URL, no doubled slash before "updates",
// and a slash-free host right after the scheme.
TEST(BuildSettings, BuiltInLocationIsTheUpdateSitesHttpsManifest) {
  const std::string url = built_in_manifest_url();
  EXPECT_TRUE(url.starts_with("https://")) << url;
  EXPECT_TRUE(url.ends_with("/updates/latest.json")) << url;
  EXPECT_EQ(url.find("//updates"), std::string::npos) << url;
  const std::string domain = update_site_domain();
  EXPECT_FALSE(domain.empty());
  EXPECT_EQ(domain.find('/'), std::string::npos) << domain;
  EXPECT_NE(url.find("://" + domain + "/"), std::string::npos) << url;
}

// 599 has no standard reason phrase, so only the code is given.
TEST(StatusText, CodeAndStandardReasonPhrase) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(302), "302 Found");
  EXPECT_EQ(status_text(599), "599");
}

// On failure the bytes are printed escaped, since raw they would not be readable.
TEST(Utf8, AcceptsWellFormedTextOnly) {
  EXPECT_TRUE(is_utf8("plain ascii"));
  EXPECT_TRUE(is_utf8("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x92"));
  for (const char* bad : {"\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                          "\xff", "\x80", "\xe2\x82"}) {
    EXPECT_FALSE(is_utf8(bad)) << ::testing::PrintToString(std::string(bad));
  }
}

}  // namespace
}  // namespace lockwell::update
