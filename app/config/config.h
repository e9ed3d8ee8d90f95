#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lockwell::config {

// What this machine keeps about its account outside the keychain: the record in
// config.json. Plain value; copy freely.
struct Config {
  std::string person_id;
  std::string email;
  std::string relay_url;
  std::optional<std::string> public_key;
  // A token written by older versions. Still honoured when present, never written fresh.
  std::optional<std::string> token;
  std::optional<std::string> update_manifest;

  friend bool operator==(const Config&, const Config&) = default;
};

// The configuration directory, decided afresh on every call: LOCKWELL_HOME unchanged when set
// to valid UTF-8, else $HOME/.lockwell, else the relative ".lockwell".
[[nodiscard]] std::filesystem::path config_dir();
// config_dir() / "config.json".
[[nodiscard]] std::filesystem::path config_path();

// The folder for the command line's caches (value lists, completion names), decided afresh on
// every call: $XDG_CACHE_HOME/lockwell when XDG_CACHE_HOME is an absolute path, else
// $HOME/.cache/lockwell, else nullopt (no caching).
[[nodiscard]] std::optional<std::filesystem::path> cache_dir();

// LOCKWELL_RELAY unchanged (not trimmed, not validated) when set to valid UTF-8, else the
// hosted relay's URL fixed at build time.
[[nodiscard]] std::string default_relay();

// Reads config.json. Every failure (missing, not a regular file, unreadable, not JSON, wrong
// shape or types) gives nullopt: this machine then counts as not set up. Never blocks on a
// FIFO or device at the path: those are refused without a blocking open.
[[nodiscard]] std::optional<Config> load();

// Writes config.json, creating the directory first. The new content replaces the old one
// atomically (temporary file in the same directory, flushed, renamed over the old file) and the
// file is readable by its owner only. When config.json is a symbolic link, the link stays and
// its final target is replaced that way, in the target's directory. Fails with the operating
// system's error text.
[[nodiscard]] std::expected<void, std::string> save(const Config& config);

// The parsing and printing behind load() and save(), exposed for tests and fuzzing.
// Objects are read tolerantly (extra members ignored, optional members absent or null,
// "relay_url" absent → default_relay()); an array holding the six values in file order is
// accepted too.
[[nodiscard]] std::optional<Config> parse(std::string_view text);
// The exact file content: pretty-printed with two spaces, six members in order, final "\n".
[[nodiscard]] std::string to_text(const Config& config);

}  // namespace lockwell::config
