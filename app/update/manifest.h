#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace lockwell::update {

// One platform's entry of the update manifest.
struct Platform {
  std::string url;                       // where the archive is downloaded
  std::optional<std::string> signature;  // base64 of the minisign signature file
};

// The update manifest, a small JSON document on the update site. Plain value.
struct Manifest {
  std::string version;  // as written, leading "v" kept
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, Platform, std::less<>> platforms;  // keys compared byte for byte
};

// Decodes a manifest strictly: one JSON object and nothing but white space after it; "version"
// a string; "notes" and "pub_date" strings or null; "platforms" an object of entries, each an
// object with a string "url" and an optional string-or-null "signature". Members not named
// here are ignored, but no object anywhere in the document may name a member twice (two
// readers must never disagree about which value counts). Fails with a description for people.
[[nodiscard]] std::expected<Manifest, std::string> decode_manifest(std::string_view text);

}  // namespace lockwell::update
