/*
 * Adds or removes one project member. Every value of the project is re-encrypted on this machine
 * for the new member list, and the result goes out in a single request. The prepare_ functions
 * read the project and its values, build the recipients and the request body, and send nothing.
 * send_change then POSTs an addition or DELETEs a removal with that body. add_member and
 * remove_member open the account and join the two steps, and the command table exposes them.
 */
#include "app/commands/membership.h"

#include <algorithm>

#include "app/commands/account_opening.h"
#include "app/commands/caches.h"
#include "app/commands/command_groups.h"
#include "app/commands/recipients.h"
#include "app/commands/reply_fields.h"
#include "app/relay/explain.h"
#include "app/relay/path.h"
#include "core/text.h"

namespace lockwell::commands {
namespace {

using nlohmann::ordered_json;
using relay_client::encode_path_value;
using relay_client::project_path;

// Re-encrypts the values under the identity cache's lock; the lock is released on return,
// before the caller's final request.
std::expected<ReencryptionMap, std::string> reencrypt_for(
    const config::Config& config, const ordered_json& keys, std::span<const core::Recipient> to,
    Unreadable unreadable = Unreadable::kFail) {
  return with_identity(config.person_id, [&](const core::Identity& identity) {
    // The default policy is kFail, so a value this key cannot open stops an addition, or the
    // removal of someone else.
    return reencrypt_all(keys, identity, to, default_workers(), kMembershipReencryptionTexts,
                         unreadable);
  });
}

CommandResult run_add(const Args& args) {
  return add_member(args.text("projectId"), args.text("email"));
}
CommandResult run_remove(const Args& args) {
  return remove_member(args.text("projectId"), args.text("personId"));
}

// Positional fields, in the order name, args, runs_on, handler.
const Command kCommands[] = {
    {"add_member",
     {{"projectId", ArgKind::kText}, {"email", ArgKind::kText}},
     RunsOn::kInline,
     run_add},
    {"remove_member",
     {{"projectId", ArgKind::kText}, {"personId", ArgKind::kText}},
     RunsOn::kInline,
     run_remove},
};

}  // namespace

std::span<const Command> membership_commands() { return kCommands; }

CommandResult add_member(std::string_view project_id, std::string_view email) {
  auto account = open_account();
  if (!account) return std::unexpected(std::move(account.error()));
  auto change = prepare_add_member(*account, project_id, email);
  if (!change) return std::unexpected(std::move(change.error()));
  return send_change(*account, *change);
}

CommandResult remove_member(std::string_view project_id, std::string_view person_id) {
  auto account = open_account();
  if (!account) return std::unexpected(std::move(account.error()));
  auto change = prepare_remove_member(*account, project_id, person_id);
  if (!change) return std::unexpected(std::move(change.error()));
  return send_change(*account, *change);
}

std::expected<MembershipChange, std::string> prepare_add_member(const Account& account,
                                                                std::string_view project_id,
                                                                std::string_view email) {
  const relay_client::Relay& client = account.relay;
  const std::string_view trimmed = core::trim(email);
  // The trimmed email is path-encoded into the query string.
  auto lookup = client.get("/people/lookup?email=" + encode_path_value(trimmed));
  if (!lookup) {
    // Only not_found gets its own sentence; any other lookup failure returns the relay's raw
    // message.
    if (lookup.error().code == "not_found") {
      return std::unexpected("Nobody has registered with " + std::string(trimmed) +
                             ". They need to set up lockwell first.");
    }
    return std::unexpected(std::move(lookup.error().message));
  }
  const ordered_json person = member_of(*lookup, "person");
  const ordered_json key_text = member_of(person, "public_key");

  auto project = client.get(project_path(project_id));
  if (!project) return std::unexpected(std::move(project.error().message));
  auto values = client.get(project_path(project_id) + "/keys");
  if (!values) return std::unexpected(std::move(values.error().message));
  if (auto usable = check_value_list(*values); !usable) return std::unexpected(usable.error());

  auto recipients = recipients_of(member_of(*project, "members"));
  if (!recipients) return std::unexpected(std::move(recipients.error()));
  // A missing or non-string public_key is parsed as empty text, so Recipient::parse's failure
  // message is returned.
  auto newcomer = core::Recipient::parse(
      key_text.is_string() ? key_text.get_ref<const std::string&>() : std::string());
  if (!newcomer) return std::unexpected(newcomer.error().message());
  recipients->push_back(std::move(*newcomer));
  // The newcomer is sorted in among the members by Recipient's ordering, and stable_sort keeps
  // equal keys in the order they were read.
  std::stable_sort(recipients->begin(), recipients->end());

  auto map = reencrypt_for(account.config, member_of(*values, "keys"), *recipients);
  if (!map) return std::unexpected(std::move(map.error()));

  // The path holds no person id; the newcomer is named in the body by the id that the lookup
  // returned.
  MembershipChange change{MembershipChange::Kind::kAdd, project_path(project_id) + "/members",
                          nlohmann::json::object()};
  change.body["person_id"] = member_of(person, "id");
  // The version read with the values goes out unchanged as expected_version.
  change.body["expected_version"] = member_of(*values, "encryption_version");
  change.body["keys"] = to_json(*map);
  return change;
}

std::expected<MembershipChange, std::string> prepare_remove_member(const Account& account,
                                                                   std::string_view project_id,
                                                                   std::string_view person_id) {
  const relay_client::Relay& client = account.relay;
  auto project = client.get(project_path(project_id));
  if (!project) return std::unexpected(relay_client::explain(std::move(project.error())));
  auto values = client.get(project_path(project_id) + "/keys");
  if (!values) return std::unexpected(std::move(values.error().message));
  if (auto usable = check_value_list(*values); !usable) return std::unexpected(usable.error());

  // Every member but person_id is kept. If person_id is not a member, all are kept and the values
  // are re-encrypted for the same list.
  ordered_json remaining = ordered_json::array();
  const ordered_json members = member_of(*project, "members");
  if (members.is_array()) {
    for (const ordered_json& member : members) {
      const ordered_json id = member_of(member, "person_id");
      if (id.is_string() && id.get_ref<const std::string&>() == person_id) continue;
      remaining.push_back(member);
    }
  }
  // Example: removing the sole member empties remaining and stops here, before any cryptography or
  // request.
  if (remaining.empty()) return std::unexpected("A project must keep at least one member.");

  auto recipients = recipients_of(remaining);
  if (!recipients) return std::unexpected(std::move(recipients.error()));
  // Removing oneself carries unreadable values over, as leaving does; removing someone else fails
  // on them.
  const bool leaving = person_id == account.config.person_id;
  auto map = reencrypt_for(account.config, member_of(*values, "keys"), *recipients,
                           leaving ? Unreadable::kCarryOver : Unreadable::kFail);
  if (!map) return std::unexpected(std::move(map.error()));

  // The removed person's id is path-encoded into the path, and the body holds only the version and
  // the map.
  MembershipChange change{MembershipChange::Kind::kRemove,
                          project_path(project_id) + "/members/" + encode_path_value(person_id),
                          nlohmann::json::object()};
  change.body["expected_version"] = member_of(*values, "encryption_version");
  change.body["keys"] = to_json(*map);
  return change;
}

CommandResult send_change(const Account& account, const MembershipChange& change) {
  // Additions are POSTed and removals are DELETEd with a body; a failure from either is explained.
  auto reply = change.kind == MembershipChange::Kind::kAdd
                   ? account.relay.post(change.path, change.body)
                   : account.relay.delete_with_body(change.path, change.body);
  if (!reply) return std::unexpected(relay_client::explain(std::move(reply.error())));
  return std::move(*reply);
}

}  // namespace lockwell::commands
