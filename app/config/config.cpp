#include "app/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

#include "app/config/atomic_file.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace lockwell::config {
namespace {

constexpr std::string_view kFileName = "config.json";
// A real file is a few hundred bytes; anything far larger is not ours.
constexpr std::uintmax_t kMaxFileSize = 1 << 20;

// An environment variable counts as set only when its value is valid UTF-8.
std::optional<std::string> unicode_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !core::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// A required string member: must be present and a string.
std::optional<std::string> required_text(const nlohmann::json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// An optional string member: absent or null is "not given", anything else must be a string.
// The outer optional fails the parse; the inner one is the member's value.
std::optional<std::optional<std::string>> optional_text(const nlohmann::json* value) {
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  if (!value->is_string()) return std::nullopt;
  return std::optional<std::string>(value->get<std::string>());
}

// The six members in file order, each as a pointer to its JSON value or null when absent.
std::optional<Config> from_members(const std::array<const nlohmann::json*, 6>& m) {
  auto person_id = required_text(m[0]);
  auto email = required_text(m[1]);
  if (!person_id || !email) return std::nullopt;
  std::string relay_url;
  if (m[2] == nullptr) {
    relay_url = default_relay();
  } else if (auto url = required_text(m[2])) {
    relay_url = *url;
  } else {
    return std::nullopt;
  }
  auto public_key = optional_text(m[3]);
  auto token = optional_text(m[4]);
  auto update_manifest = optional_text(m[5]);
  if (!public_key || !token || !update_manifest) return std::nullopt;
  return Config{*person_id, *email, relay_url, *public_key, *token, *update_manifest};
}

}  // namespace

std::filesystem::path config_dir() {
  if (auto home = unicode_env("LOCKWELL_HOME")) return std::filesystem::path(*home);
  if (const char* home = std::getenv("HOME")) return std::filesystem::path(home) / ".lockwell";
  return std::filesystem::path(".lockwell");
}

std::filesystem::path config_path() { return config_dir() / kFileName; }

std::optional<std::filesystem::path> cache_dir() {
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/') {
    return std::filesystem::path(cache) / "lockwell";
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::filesystem::path(home) / ".cache" / "lockwell";
  }
  return std::nullopt;
}

std::string default_relay() {
  if (auto relay = unicode_env("LOCKWELL_RELAY")) return *relay;
  return LOCKWELL_HOSTED_RELAY_URL;
}

std::optional<Config> parse(std::string_view text) {
  // The parser validates UTF-8 inside strings, and a byte outside a string that is not JSON
  // syntax fails the parse, so text that is not UTF-8 never yields a record.
  nlohmann::json root = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  std::array<const nlohmann::json*, 6> members{};
  if (root.is_object()) {
    static constexpr std::array<const char*, 6> kKeys = {"person_id",  "email", "relay_url",
                                                         "public_key", "token", "update_manifest"};
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      auto it = root.find(kKeys[i]);
      members[i] = it == root.end() ? nullptr : &*it;
    }
  } else if (root.is_array()) {
    // The record form of a sequence: the values in file order; trailing optional ones may be
    // left out, more than six is not a record.
    if (root.size() > members.size()) return std::nullopt;
    for (std::size_t i = 0; i < root.size(); ++i) members[i] = &root[i];
  } else {
    return std::nullopt;
  }
  return from_members(members);
}

std::string to_text(const Config& config) {
  auto optional = [](const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  root["person_id"] = config.person_id;
  root["email"] = config.email;
  root["relay_url"] = config.relay_url;
  root["public_key"] = optional(config.public_key);
  root["token"] = optional(config.token);
  root["update_manifest"] = optional(config.update_manifest);
  return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::optional<Config> load() {
  const std::filesystem::path path = config_path();
  // Only a regular file is a configuration. Anything else at the path (a FIFO, a device) is
  // refused before it is opened, and opened without blocking in case it was swapped in since:
  // a blocking open of a FIFO waits for a writer that may never come.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxFileSize) return std::nullopt;
  }
  return parse(text);
}

std::expected<void, std::string> save(const Config& config) {
  std::filesystem::path dir = config_dir();
  if (!dir.empty()) {  // an empty LOCKWELL_HOME means the working directory
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) return std::unexpected(os_error_text(error.value()));
  }
  return write_atomically(dir / kFileName, to_text(config));
}

}  // namespace lockwell::config
