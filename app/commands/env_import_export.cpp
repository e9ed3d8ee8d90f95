#include "app/commands/env_import_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "app/commands/account_opening.h"
#include "app/commands/command_groups.h"
#include "app/commands/projects.h"
#include "app/commands/recipients.h"
#include "app/commands/reply_fields.h"
#include "app/commands/value_writes.h"
#include "app/dotenv/env_file.h"
#include "app/files/private_file.h"
#include "app/relay/path.h"
#include "app/text/unicode_text.h"
#include "core/age.h"
#include "core/unique_fd.h"

namespace lockwell::commands {
namespace {

using nlohmann::ordered_json;

// A .env file is a few kilobytes; anything near this is not one, and reading it whole into
// memory is what the import would do next.
constexpr std::size_t kMaxEnvFile = 16 * 1024 * 1024;

CommandResult run_import(const Args& args) {
  return import_env(args.text("projectId"), args.text("path"));
}
CommandResult run_export(const Args& args) {
  return export_env(args.text("projectId"), args.text("path"));
}

const Command kCommands[] = {
    {"import_env",
     {{"projectId", ArgKind::kText}, {"path", ArgKind::kText}},
     RunsOn::kInline,
     run_import},
    {"export_env",
     {{"projectId", ArgKind::kText}, {"path", ArgKind::kText}},
     RunsOn::kInline,
     run_export},
};

}  // namespace

std::span<const Command> env_commands() { return kCommands; }

std::expected<core::SecretString, std::string> read_text_file(const std::string& path) {
  const auto fail = [&](std::string_view why) {
    return std::unexpected("Could not read " + path + ": " + std::string(why));
  };
  // Only a regular file is read. Anything else (a FIFO, a device) is refused before it is
  // opened, and the open does not block in case one was swapped in since: a blocking open of a
  // FIFO waits for a writer that may never come, freezing the command.
  const auto kind_failure = [&](const struct stat& st) -> std::optional<std::string> {
    if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    return std::nullopt;
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(std::strerror(errno));
  if (auto why = kind_failure(st)) return fail(*why);
  const core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return fail(std::strerror(errno));
  if (::fstat(fd.get(), &st) != 0) return fail(std::strerror(errno));
  if (auto why = kind_failure(st)) return fail(*why);
  core::SecretString text;
  std::size_t used = 0;
  for (;;) {
    if (text.size() - used < 4096) text.resize(std::max<std::size_t>(text.size() * 2, 8192));
    const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used > kMaxEnvFile) return fail("the file is larger than 16 MiB");
  }
  text.resize(used);
  if (!is_valid_utf8(text.view())) return fail("the file is not valid UTF-8 text");
  return text;
}

CommandResult import_env(std::string_view project_id, const std::string& path) {
  auto account = open_account();
  if (!account) return std::unexpected(std::move(account.error()));
  auto basis = read_write_basis(*account, project_id);
  if (!basis) return std::unexpected(std::move(basis.error()));

  auto text = read_text_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  const ParsedEnv parsed = parse_env(text->view());

  // A name given twice is stored once, with its last value: uploading every occurrence would
  // only overwrite the earlier ones, and counting them would overstate what was stored.
  std::vector<const EnvEntry*> last;  // one per name, in the order names first appear
  std::map<std::string_view, std::size_t> slot;
  std::map<std::string_view, std::vector<std::size_t>> lines;
  for (const EnvEntry& entry : parsed.entries) {
    lines[entry.name].push_back(entry.line);
    if (auto it = slot.find(entry.name); it != slot.end()) {
      last[it->second] = &entry;
    } else {
      slot.emplace(entry.name, last.size());
      last.push_back(&entry);
    }
  }
  for (const EnvEntry* entry : last) {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(entry->value.view().data()),
                                 entry->value.size());
    auto reply = upload_value(*account, project_id, entry->name, bytes, *basis,
                              "Could not encrypt " + entry->name + ": ");
    if (!reply) return std::unexpected(std::move(reply.error()));
  }
  ordered_json summary = ordered_json::object();
  summary["imported"] = last.size();
  ordered_json skipped = ordered_json::array();
  for (const SkippedLine& line : parsed.skipped) {
    skipped.push_back({{"line", line.line}, {"reason", line.reason}});
  }
  summary["skipped"] = std::move(skipped);
  ordered_json duplicates = ordered_json::array();
  for (const EnvEntry* entry : last) {
    const std::vector<std::size_t>& at = lines[entry->name];
    if (at.size() > 1) duplicates.push_back({{"name", entry->name}, {"lines", at}});
  }
  summary["duplicates"] = std::move(duplicates);
  return summary;
}

CommandResult export_env(std::string_view project_id, const std::string& path) {
  auto detail = project_detail(project_id);
  if (!detail) return std::unexpected(std::move(detail.error()));

  core::SecretString text;
  std::size_t written = 0;
  ordered_json skipped = ordered_json::array();
  ordered_json* keys =
      detail->is_object() && detail->contains("keys") ? &(*detail)["keys"] : nullptr;
  if (keys && keys->is_array()) {
    for (const ordered_json& entry : *keys) {
      const ordered_json& readable = member_of(entry, "readable");
      if (!readable.is_boolean() || !readable.get<bool>()) continue;
      const std::string& name = text_of(member_of(entry, "name"));
      const std::string& value = text_of(member_of(entry, "value"));
      if (auto problem = env_line_problem(name, value)) {
        skipped.push_back({{"name", name}, {"reason", *problem}});
        continue;
      }
      append_env_line(text, name, value);
      ++written;
    }
  }
  auto stored = write_private(path, text.view());
  // The detail record holds the values as plain strings; they end here, not in the page.
  if (keys && keys->is_array()) {
    for (ordered_json& entry : *keys) {
      ordered_json* value =
          entry.is_object() && entry.contains("value") ? &entry["value"] : nullptr;
      if (value && value->is_string()) {
        std::string& plain = value->get_ref<std::string&>();
        core::wipe(plain.data(), plain.size());
      }
    }
  }
  if (!stored) return std::unexpected(std::move(stored.error()));
  ordered_json summary = ordered_json::object();
  summary["path"] = path;
  summary["written"] = written;
  summary["skipped"] = std::move(skipped);
  return summary;
}

}  // namespace lockwell::commands
