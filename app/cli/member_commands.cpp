// share, unshare, members: who is on a project. Every change re-encrypts each value for the
// new member set on this machine, with the page's conflict rules (membership.h).
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/cli/command_support.h"
#include "app/cli/project_values.h"
#include "app/cli/subcommands.h"
#include "app/cli/terminal.h"
#include "app/commands/membership.h"
#include "core/text.h"

namespace lockwell::cli {
namespace {

using nlohmann::ordered_json;

// Returns the string at key, or an empty string when item is not an object, lacks the key or holds
// a non-string, so a malformed member shows empty fields instead of throwing.
std::string text_of(const ordered_json& item, const char* key) {
  if (!item.is_object()) return "";
  const auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns a static empty array when "members" is missing or not an array, so the returned
// reference stays valid after the call.
const ordered_json& members_of(const ordered_json& project) {
  static const ordered_json kNone = ordered_json::array();
  const auto it = project.find("members");
  return it != project.end() && it->is_array() ? *it : kNone;
}

bool same_email(std::string_view a, std::string_view b) {
  return core::equal_ignoring_ascii_case(core::trim(a), core::trim(b));
}

struct MemberOptions {
  std::unique_ptr<ProjectOption> project;
  std::string email;
  bool json = false;
};

// The progress line of a membership change: re-encrypting every value of a big project takes
// seconds, so past a few hundred values the count is shown on a terminal.
constexpr std::size_t kProgressFrom = 300;
// The lock makes the pointer check and the show call in show_progress one step against the
// destructor clearing the pointer.
std::mutex progress_mutex;
ProgressLine* progress_line = nullptr;  // guarded by progress_mutex

void show_progress(std::size_t done, std::size_t total) {
  // Nothing is shown for 300 values or fewer; for 1010 values it shows at 0, 25, 50 through 1000,
  // and then at 1010 because the last count always shows.
  if (total <= kProgressFrom || (done % 25 != 0 && done != total)) return;
  std::lock_guard lock(progress_mutex);
  if (progress_line) {
    progress_line->show("Re-encrypting values for the new member list: " + std::to_string(done) +
                        " of " + std::to_string(total) + "…");
  }
}

// Shows progress for the membership change running during its lifetime.
class ReencryptionProgressLine {
 public:
  // The line is published before the callback is registered, and the destructor unregisters it
  // before clearing the pointer, so a callback never finds the pointer unset while registered.
  ReencryptionProgressLine() {
    std::lock_guard lock(progress_mutex);
    progress_line = &line_;
    commands::set_reencryption_progress(show_progress);
  }
  ~ReencryptionProgressLine() {
    commands::set_reencryption_progress(nullptr);
    std::lock_guard lock(progress_mutex);
    progress_line = nullptr;
    line_.finish();
  }
  ReencryptionProgressLine(const ReencryptionProgressLine&) = delete;
  ReencryptionProgressLine& operator=(const ReencryptionProgressLine&) = delete;

 private:
  ProgressLine line_;
};

int run_share(const MemberOptions& options) {
  auto choice = options.project->choose();
  if (!choice) return fail(choice.error());
  // Built in place so that reset() can finish the progress line before the success or failure
  // message is printed.
  std::optional<ReencryptionProgressLine> progress(std::in_place);
  auto added = commands::add_member(choice->id, options.email);
  progress.reset();
  if (!added) return fail(explain_project_failure(*choice, std::move(added.error())));
  return print("Shared " + choice->label() + " with " +
               core::escape_for_display(core::trim(options.email)) +
               "; every value was re-encrypted for the new member list.\n");
}

int run_unshare(const MemberOptions& options) {
  auto choice = options.project->choose();
  if (!choice) return fail(choice.error());
  auto project = read_project(*choice);
  if (!project) return fail(project.error());
  std::string person_id;
  // The loop does not stop at a match, so if several members match the email, the last one's
  // person_id is used.
  for (const auto& member : members_of(*project)) {
    if (same_email(text_of(member, "email"), options.email))
      person_id = text_of(member, "person_id");
  }
  // This is also reached when the matching member has no string person_id.
  if (person_id.empty()) {
    return fail(core::escape_for_display(core::trim(options.email)) + " is not a member of " +
                choice->label() + ".");
  }
  std::optional<ReencryptionProgressLine> progress(std::in_place);
  auto removed = commands::remove_member(choice->id, person_id);
  progress.reset();
  if (!removed) return fail(explain_project_failure(*choice, std::move(removed.error())));
  return print("Removed " + core::escape_for_display(core::trim(options.email)) + " from " +
               choice->label() + "; every value was re-encrypted without them.\n");
}

int run_members(const MemberOptions& options) {
  auto choice = options.project->choose();
  if (!choice) return fail(choice.error());
  auto project = read_project(*choice);
  if (!project) return fail(project.error());
  const ordered_json& members = members_of(*project);
  // JSON output gives each member exactly person_id, email and name, as empty strings where
  // missing.
  if (options.json) {
    ordered_json list = ordered_json::array();
    for (const auto& member : members) {
      list.push_back({{"person_id", text_of(member, "person_id")},
                      {"email", text_of(member, "email")},
                      {"name", text_of(member, "name")}});
    }
    return print_json(list);
  }
  // A member is labelled "owner" only when its person_id equals project.owner_person_id; the owner
  // string stays empty when there is no "project" object.
  std::string owner;
  if (const auto p = project->find("project"); p != project->end())
    owner = text_of(*p, "owner_person_id");
  std::vector<std::vector<std::string>> rows = {{"EMAIL", "NAME", "ROLE"}};
  for (const auto& member : members) {
    rows.push_back({text_of(member, "email"), text_of(member, "name"),
                    text_of(member, "person_id") == owner ? "owner" : "member"});
  }
  return print(table(rows));
}

}  // namespace

// Each subcommand gets its own shared MemberOptions, captured by its callback so that it outlives
// this function; the parser fills the fields before the callback runs, and exit_code must outlive
// the parse. members takes no email.
void add_member_commands(CLI::App& app, int& exit_code) {
  auto share = std::make_shared<MemberOptions>();
  CLI::App* share_command = app.add_subcommand(
      "share", "Add a person to the project; every value is re-encrypted to include them.");
  share->project = std::make_unique<ProjectOption>(share_command);
  share_command->add_option("email", share->email, "Their email (they must have run setup)")
      ->required();
  add_examples(share_command, {"lockwell share grace@example.com"});
  share_command->callback([share, &exit_code] { exit_code = run_share(*share); });

  auto unshare = std::make_shared<MemberOptions>();
  CLI::App* unshare_command = app.add_subcommand(
      "unshare", "Remove a person from the project; every value is re-encrypted without them.");
  unshare->project = std::make_unique<ProjectOption>(unshare_command);
  unshare_command->add_option("email", unshare->email, "Their email")->required();
  add_examples(unshare_command, {"lockwell unshare grace@example.com"});
  unshare_command->callback([unshare, &exit_code] { exit_code = run_unshare(*unshare); });

  auto members = std::make_shared<MemberOptions>();
  CLI::App* members_command = app.add_subcommand("members", "List the project's members.");
  members->project = std::make_unique<ProjectOption>(members_command);
  add_json_flag(members_command, members->json);
  add_examples(members_command, {"lockwell members", "lockwell members --json"});
  members_command->callback([members, &exit_code] { exit_code = run_members(*members); });
}

}  // namespace lockwell::cli
