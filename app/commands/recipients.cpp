/*
 * Turns a relay member list into the recipient set that values are encrypted to, using one
 * template for both JSON flavours. It is all or nothing: the first member whose key is missing,
 * non-string or unparsable fails the whole set, and the order of members decides which error is
 * reported.
 */
#include "app/commands/recipients.h"

#include <algorithm>

namespace lockwell::commands {
namespace {

template <typename Json>
std::expected<std::vector<core::Recipient>, std::string> collect(const Json& members) {
  if (!members.is_array()) return std::unexpected("Malformed member list from the relay.");
  std::vector<core::Recipient> recipients;
  recipients.reserve(members.size());
  for (const Json& member : members) {
    // find is used only on objects; any other element falls through to the no-public-key failure.
    auto key = member.is_object() ? member.find("public_key") : member.end();
    if (!member.is_object() || key == member.end() || !key->is_string()) {
      return std::unexpected(
          "A project member has no public key; refusing to encrypt an incomplete set.");
    }
    auto recipient = core::Recipient::parse(key->template get_ref<const std::string&>());
    if (!recipient) return std::unexpected(recipient.error().message());
    recipients.push_back(std::move(*recipient));
  }
  // The stable sort gives one order for any member order, so both flavours and every caller
  // encrypt to the same sequence.
  std::stable_sort(recipients.begin(), recipients.end());
  return recipients;
}

}  // namespace

std::expected<std::vector<core::Recipient>, std::string> recipients_of(
    const nlohmann::json& members) {
  return collect(members);
}

std::expected<std::vector<core::Recipient>, std::string> recipients_of(
    const nlohmann::ordered_json& members) {
  return collect(members);
}

}  // namespace lockwell::commands
