#pragma once

// Value writes (set_key, delete_key, import_env) are prepared against the project's members as
// the relay lists them and carry the project's encryption_version of that reading as
// "expected_version". The relay refuses a write prepared before the project's last membership
// change with "members_changed"; the write is then prepared again from a fresh reading and sent
// once more, so a value never stays open to someone who has left, nor closed to someone who
// joined, and a membership change that re-encrypted older values never overwrites it.

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/account_opening.h"
#include "core/identity.h"

namespace lockwell::commands {

// What a value write is prepared against: the members' keys (recipients_of, sorted) and the
// project's "encryption_version" as read with them (null when the relay sent none).
struct WriteBasis {
  std::vector<core::Recipient> recipients;
  nlohmann::ordered_json version;
};

// Why name and value may not be stored, as one sentence, or nullopt. Checked before any request.
// A name must be UTF-8 text without control characters, line separators or characters that
// change the direction of text (core::breaks_text): others see it in lists and messages. A value
// must be UTF-8 text without NUL: that is what the page, JSON, .env files and environment
// variables can all carry exactly, so a value is never stored in a form one of them would alter.
[[nodiscard]] std::optional<std::string> value_write_problem(std::string_view name,
                                                             std::string_view value);

// GET /projects/{id}: the relay's message on failure, or recipients_of's texts.
[[nodiscard]] std::expected<WriteBasis, std::string> read_write_basis(const Account& account,
                                                                      std::string_view project_id);

// Encrypts plaintext to basis.recipients and PUTs it under name with basis.version. On
// "members_changed" reads the basis again (basis is updated, so later writes of the same
// command use it) and tries once more. Failures: encrypt_failure followed by the core's
// message; the relay's message; read_write_basis's texts. Answers the relay's reply.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> upload_value(
    const Account& account, std::string_view project_id, std::string_view name,
    std::span<const std::uint8_t> plaintext, WriteBasis& basis, std::string_view encrypt_failure);

// DELETE /projects/{id}/keys/{name} with the version read just before, once more on
// "members_changed". Failures: the relay's message. Answers the relay's reply.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> remove_value(
    const Account& account, std::string_view project_id, std::string_view name);

// Test seam: runs between a value write's reading of the members and its request, every time
// (a test changes the membership there to show the race). Empty in the product.
void set_before_value_write_hook(std::function<void()> hook);

}  // namespace lockwell::commands
