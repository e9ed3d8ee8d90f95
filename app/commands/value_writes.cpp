/*
 * Checks a value's name and text before any request. It reads the project's members and
 * encryption_version as the basis of a write, and sends PUT or DELETE with that version as
 * "expected_version". On a "members_changed" refusal a write rereads and is sent once more; any
 * other failure, or a second refusal, is returned. A process-wide hook, empty unless set, runs
 * before each request.
 */
#include "app/commands/value_writes.h"

#include <utility>

#include "app/commands/recipients.h"
#include "app/commands/reply_fields.h"
#include "app/relay/path.h"
#include "core/age.h"
#include "core/text.h"

namespace lockwell::commands {
namespace {

using nlohmann::ordered_json;

// A function-local static, created on first use and shared by every write in the process.
std::function<void()>& before_value_write() {
  static std::function<void()> hook;
  return hook;
}

void run_hook() {
  // An empty std::function tests false, so with no hook set nothing runs.
  if (const auto& hook = before_value_write()) hook();
}

bool members_changed(const relay_client::RelayError& error) {
  return error.code == "members_changed";
}

// Reads only the version, not the members, since a deletion encrypts nothing. A reply without
// "project" or without the member gives null, which is sent as is.
std::expected<ordered_json, std::string> read_version(const Account& account,
                                                      std::string_view project_id) {
  auto project = account.relay.get(relay_client::project_path(project_id));
  if (!project) return std::unexpected(std::move(project.error().message));
  return member_of(member_of(*project, "project"), "encryption_version");
}

}  // namespace

std::optional<std::string> value_write_problem(std::string_view name, std::string_view value) {
  if (name.empty()) return "A value needs a name.";
  bool name_is_text = core::is_valid_utf8(name);
  // is_valid_utf8 has passed, so decode_utf8 never returns 0 here and each step shortens rest. The
  // loop stops at the first code point core::breaks_text rejects.
  for (std::string_view rest = name; name_is_text && !rest.empty();) {
    std::uint32_t cp = 0;
    rest.remove_prefix(core::decode_utf8(rest, cp));
    name_is_text = !core::breaks_text(cp);
  }
  if (!name_is_text) {
    return "A value's name must be one line of UTF-8 text without control characters or "
           "characters that change the direction of text.";
  }
  // An empty value passes; only ill-formed UTF-8 or an embedded NUL is refused.
  if (!core::is_valid_utf8(value) || value.find('\0') != std::string_view::npos) {
    return "The value is not text (it holds a NUL byte or bytes that are not UTF-8), and Lockwell "
           "stores text only; encode binary data as text first, for example with base64.";
  }
  return std::nullopt;
}

void set_before_value_write_hook(std::function<void()> hook) {
  before_value_write() = std::move(hook);
}

std::expected<WriteBasis, std::string> read_write_basis(const Account& account,
                                                        std::string_view project_id) {
  auto project = account.relay.get(relay_client::project_path(project_id));
  if (!project) return std::unexpected(std::move(project.error().message));
  auto recipients = recipients_of(member_of(*project, "members"));
  if (!recipients) return std::unexpected(std::move(recipients.error()));
  return WriteBasis{std::move(*recipients),
                    member_of(member_of(*project, "project"), "encryption_version")};
}

std::expected<ordered_json, std::string> upload_value(
    const Account& account, std::string_view project_id, std::string_view name,
    std::span<const std::uint8_t> plaintext, WriteBasis& basis, std::string_view encrypt_failure) {
  // The attempt count limits the loop to two passes.
  for (int attempt = 0;; ++attempt) {
    // The hook runs before encryption on each pass, so a membership change it makes is caught by
    // the relay on the first attempt.
    run_hook();
    auto ciphertext = core::encrypt_to_b64(plaintext, basis.recipients);
    if (!ciphertext) {
      return std::unexpected(std::string(encrypt_failure) + ciphertext.error().message());
    }
    nlohmann::json body = {{"ciphertext", std::move(*ciphertext)},
                           {"expected_version", nlohmann::json(basis.version)}};
    auto reply = account.relay.put(relay_client::key_path(project_id, name), body);
    if (reply) return std::move(*reply);
    // A second refusal, or any error other than members_changed, ends the write with the relay's
    // message.
    if (attempt > 0 || !members_changed(reply.error())) {
      return std::unexpected(std::move(reply.error().message));
    }
    auto fresh = read_write_basis(account, project_id);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    // The caller's basis is replaced even if the retry then fails, so later writes of the same
    // command start from the fresh reading.
    basis = std::move(*fresh);
  }
}

std::expected<ordered_json, std::string> remove_value(const Account& account,
                                                      std::string_view project_id,
                                                      std::string_view name) {
  for (int attempt = 0;; ++attempt) {
    // Unlike upload_value, each attempt reads the version afresh, including the first.
    auto version = read_version(account, project_id);
    if (!version) return std::unexpected(std::move(version.error()));
    run_hook();
    auto reply = account.relay.delete_with_body(relay_client::key_path(project_id, name),
                                                {{"expected_version", nlohmann::json(*version)}});
    if (reply) return std::move(*reply);
    if (attempt > 0 || !members_changed(reply.error())) {
      return std::unexpected(std::move(reply.error().message));
    }
  }
}

}  // namespace lockwell::commands
