/*
 * Keeps a private on-disk copy of each project's fetched, still-encrypted values. Each project
 * gets one file inside a folder per relay and public key, under config::cache_dir().
 * store_cached_values makes both folders private and writes the entry atomically.
 * load_cached_values opens it without following links and checks owner, type and size. It then
 * parses the entry and accepts it only if the recorded relay, key and project match the request.
 * The file's modification time doubles as freshness: mark_cached_values_current touches it, and
 * loading takes the later of it and fetched_at.
 */
#include "app/value_cache/value_cache.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "app/config/atomic_file.h"
#include "app/config/config.h"
#include "core/unique_fd.h"

namespace lockwell::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Far above what the relay client reads in one reply (10 MiB); a larger file is not ours.
constexpr std::size_t kMaxEntryBytes = 64ull * 1024 * 1024;

// Hex of the first 16 bytes of the SHA-256 digest: always 32 lowercase hex digits, which
// forget_cached_projects_except relies on to recognise entries.
std::string digest_hex(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

// Length-prefixed parts, so that no two different (relay, key) pairs give the same text.
std::string account_name(std::string_view relay_url, std::string_view public_key) {
  // Example: relay "ab" with key "c" hashes "2:abc", while relay "a" with key "bc" hashes "1:abc".
  // The key needs no prefix because it runs to the end.
  return digest_hex(std::to_string(relay_url.size()) + ":" + std::string(relay_url) +
                    std::string(public_key));
}

std::optional<fs::path> account_dir(std::string_view relay_url, std::string_view public_key) {
  auto root = config::cache_dir();
  if (!root) return std::nullopt;
  return *root / account_name(relay_url, public_key);
}

std::optional<fs::path> entry_path(std::string_view relay_url, std::string_view public_key,
                                   std::string_view project_id) {
  auto dir = account_dir(relay_url, public_key);
  if (!dir) return std::nullopt;
  return *dir / (digest_hex(project_id) + ".json");
}

// Creates dir (and its parents) and makes it private; false when that fails or dir is not a
// folder of ours.
bool private_dir(const fs::path& dir) {
  std::error_code error;
  // The creation error is ignored and lstat decides instead. lstat also refuses a symbolic link in
  // dir's place, a non-folder or another user's folder.
  fs::create_directories(dir, error);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return false;
  }
  // chmod runs only when the mode is not already exactly 0700.
  return (st.st_mode & 0777) == 0700 || ::chmod(dir.c_str(), 0700) == 0;
}

struct FileText {
  std::string text;
  std::int64_t modified = 0;  // seconds since the Unix epoch
};

std::optional<FileText> read_private_file(const fs::path& path) {
  // O_NOFOLLOW refuses a symbolic link as the last component. O_NONBLOCK keeps the open of a FIFO
  // from hanging before fstat rejects it as not a regular file.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  // fstat on the open descriptor checks the very file that is then read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      static_cast<std::size_t>(st.st_size) > kMaxEntryBytes) {
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
    // End of file before st_size bytes, as with a file that shrank meanwhile, or a read error
    // fails the whole read instead of returning a partial entry.
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return FileText{std::move(text), static_cast<std::int64_t>(st.st_mtim.tv_sec)};
}

}  // namespace

// An entry is one line of JSON, the record without the ciphertexts:
//   {"relay_url", "public_key", "project_id", "encryption_version", "fetched_at",
//    "keys": [{"name", "updated_at", "ciphertext_bytes"}]}
// then a line feed and the ciphertexts' texts back to back, each as long as its key's
// ciphertext_bytes says (a key without it has no ciphertext). The ciphertexts are nearly all
// of an entry; kept out of the JSON they are cut out as they stand instead of being scanned
// byte by byte, which makes reading a large project's entry several times faster.
std::optional<CachedValues> parse_cached_values(std::string_view text) {
  const std::size_t line_end = text.find('\n');
  if (line_end == std::string_view::npos) return std::nullopt;
  // The first line feed always ends the JSON, because dump() escapes line feeds inside strings.
  // The ciphertexts after it may hold any bytes, line feeds included.
  ordered_json json =
      ordered_json::parse(text.substr(0, line_end), nullptr, /*allow_exceptions=*/false);
  std::string_view ciphertexts = text.substr(line_end + 1);
  if (!json.is_object()) return std::nullopt;
  auto text_member = [&](const char* name) -> const std::string* {
    auto it = json.find(name);
    return it != json.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const std::string* relay_url = text_member("relay_url");
  const std::string* public_key = text_member("public_key");
  const std::string* project_id = text_member("project_id");
  auto fetched_at = json.find("fetched_at");
  auto keys = json.find("keys");
  if (!relay_url || !public_key || !project_id || fetched_at == json.end() ||
      !fetched_at->is_number_integer() || keys == json.end() || !keys->is_array()) {
    return std::nullopt;
  }
  // Example: keys A with 3 bytes, B without ciphertext_bytes and C with 2, followed by "xyzpq",
  // give A "xyz", B no ciphertext and C "pq". A size beyond the remaining bytes, or bytes left
  // over, fails.
  for (ordered_json& key : *keys) {
    if (!key.is_object()) return std::nullopt;
    auto name = key.find("name");
    // A key already holding an inline ciphertext is refused, so ciphertexts only ever come from
    // the tail.
    if (name == key.end() || !name->is_string() || key.contains("ciphertext")) return std::nullopt;
    auto bytes = key.find("ciphertext_bytes");
    if (bytes == key.end()) continue;
    if (!bytes->is_number_unsigned() || bytes->get<std::uint64_t>() > ciphertexts.size()) {
      return std::nullopt;
    }
    const auto size = static_cast<std::size_t>(bytes->get<std::uint64_t>());
    key.erase(bytes);
    key["ciphertext"] = std::string(ciphertexts.substr(0, size));
    ciphertexts.remove_prefix(size);
  }
  if (!ciphertexts.empty()) return std::nullopt;
  CachedValues values;
  values.relay_url = *relay_url;
  values.public_key = *public_key;
  values.project_id = *project_id;
  // A missing encryption_version becomes JSON null instead of failing.
  values.encryption_version = json.value("encryption_version", ordered_json());
  values.fetched_at = fetched_at->get<std::int64_t>();
  values.keys = std::move(*keys);
  return values;
}

std::optional<CachedValues> load_cached_values(std::string_view relay_url,
                                               std::string_view public_key,
                                               std::string_view project_id) {
  auto path = entry_path(relay_url, public_key, project_id);
  if (!path) return std::nullopt;
  auto file = read_private_file(*path);
  if (!file) return std::nullopt;
  auto values = parse_cached_values(file->text);
  // The identity check refuses an entry whose contents name another relay, key or project than its
  // path was derived from.
  if (!values || values->relay_url != relay_url || values->public_key != public_key ||
      values->project_id != project_id) {
    return std::nullopt;
  }
  values->fetched_at =
      std::max(values->fetched_at, file->modified);  // see mark_cached_values_current
  return values;
}

std::string cached_values_text(const CachedValues& values) {
  ordered_json keys = ordered_json::array();
  std::size_t total = 0;
  for (const ordered_json& key : values.keys) {
    // This loop and the one below skip exactly the same keys, non-objects and non-string
    // ciphertexts, in the same order. Otherwise the tail would not line up with ciphertext_bytes.
    if (!key.is_object()) continue;
    ordered_json kept = ordered_json::object();
    for (const char* member : {"name", "updated_at"}) {
      if (auto it = key.find(member); it != key.end()) kept[member] = *it;
    }
    if (auto it = key.find("ciphertext"); it != key.end() && it->is_string()) {
      kept["ciphertext_bytes"] = it->get_ref<const std::string&>().size();
      total += it->get_ref<const std::string&>().size();
    }
    keys.push_back(std::move(kept));
  }
  const ordered_json json = {
      {"relay_url", values.relay_url},   {"public_key", values.public_key},
      {"project_id", values.project_id}, {"encryption_version", values.encryption_version},
      {"fetched_at", values.fetched_at}, {"keys", std::move(keys)}};
  // Indent -1 gives a single line. The replace handler substitutes invalid UTF-8 instead of
  // throwing.
  std::string text = json.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  text.reserve(text.size() + 1 + total);
  text += '\n';
  for (const ordered_json& key : values.keys) {
    if (!key.is_object()) continue;
    if (auto it = key.find("ciphertext"); it != key.end() && it->is_string()) {
      text += it->get_ref<const std::string&>();
    }
  }
  return text;
}

void store_cached_values(const CachedValues& values) {
  auto root = config::cache_dir();
  auto path = entry_path(values.relay_url, values.public_key, values.project_id);
  // Any failure, and likewise a failed atomic write whose result is discarded, leaves the previous
  // entry or none and reports nothing.
  if (!root || !path || !private_dir(*root) || !private_dir(path->parent_path())) return;
  (void)config::write_atomically(*path, cached_values_text(values));
}

void mark_cached_values_current(std::string_view relay_url, std::string_view public_key,
                                std::string_view project_id) {
  // utimensat with null times sets the entry's times to now without rewriting it.
  // AT_SYMLINK_NOFOLLOW changes a link itself, not its target. A missing entry stays missing.
  if (auto path = entry_path(relay_url, public_key, project_id)) {
    ::utimensat(AT_FDCWD, path->c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  }
}

void forget_cached_project(std::string_view relay_url, std::string_view public_key,
                           std::string_view project_id) {
  if (auto path = entry_path(relay_url, public_key, project_id)) ::unlink(path->c_str());
}

void forget_cached_account(std::string_view relay_url, std::string_view public_key) {
  if (auto dir = account_dir(relay_url, public_key)) {
    std::error_code error;
    // With an error code, remove_all deletes the account folder and its contents without throwing,
    // even when the folder is absent.
    fs::remove_all(*dir, error);
  }
}

void forget_cached_projects_except(std::string_view relay_url, std::string_view public_key,
                                   const std::vector<std::string>& project_ids) {
  auto dir = account_dir(relay_url, public_key);
  if (!dir) return;
  std::set<std::string> kept;
  for (const std::string& id : project_ids) kept.insert(digest_hex(id) + ".json");
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(*dir, error)) {
    // Entries only: a name of 32 hex digits and ".json" (another process's temporary file
    // starts with a dot and is left alone).
    const std::string name = entry.path().filename().string();
    // 37 is 32 hex digits plus ".json". find_first_not_of returns 32 exactly when the first
    // non-hex character is the dot right after the digits.
    if (name.size() != 37 || !name.ends_with(".json") ||
        name.find_first_not_of("0123456789abcdef") != 32 || kept.contains(name)) {
      continue;
    }
    ::unlink(entry.path().c_str());
  }
}

std::string describe_age(std::int64_t seconds) {
  // A negative age, such as a fetched_at in the future, shows as 0 s. Examples: 59 gives "59 s
  // ago", 3599 "59 min ago", 172799 "47 h ago" and 172800 "2 days ago".
  if (seconds < 0) seconds = 0;
  if (seconds < 60) return std::to_string(seconds) + " s ago";
  if (seconds < 3600) return std::to_string(seconds / 60) + " min ago";
  if (seconds < 2 * 86400) return std::to_string(seconds / 3600) + " h ago";
  return std::to_string(seconds / 86400) + " days ago";
}

}  // namespace lockwell::commands
