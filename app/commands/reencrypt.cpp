/*
 * Re-encrypts each item of a JSON list of keys for a new set of recipients and returns the results
 * as a map from each item's "name" to its new ciphertext. The list is split into index ranges by
 * for_each_chunk; each range writes only its own slots, and a single pass then merges the slots in
 * index order. A process-wide observer, installed with set_reencryption_progress, is read once per
 * call and told about each re-encrypted item. The wording of the two failure kinds comes from a
 * ReencryptionTexts, and kMembershipReencryptionTexts supplies one set of them.
 */
#include <atomic>
#include <optional>
#include <vector>

#include "app/commands/membership.h"
#include "app/commands/reply_fields.h"
#include "core/age.h"

namespace lockwell::commands {
namespace {

// Answers the core's message unchanged; it is the second text of kMembershipReencryptionTexts.
std::string core_text(const std::string& message) { return message; }

// Atomic so set_reencryption_progress can replace it while a re-encryption is loading it; nullptr
// means no reports.
std::atomic<ReencryptionProgress> progress_observer{nullptr};

std::string cannot_read(const std::string& name) {
  return "You can't read \"" + name +
         "\", so you can't re-encrypt it for the new member list. Ask someone who currently "
         "has access to make this change.";
}

}  // namespace

const ReencryptionTexts kMembershipReencryptionTexts{cannot_read, core_text};

void set_reencryption_progress(ReencryptionProgress observer) { progress_observer.store(observer); }

std::expected<ReencryptionMap, std::string> reencrypt_all(
    const nlohmann::ordered_json& keys, const core::Identity& identity,
    std::span<const core::Recipient> recipients, std::size_t workers,
    const ReencryptionTexts& texts, Unreadable unreadable) {
  // A keys value that is not an array gives an empty map, not an error.
  if (!keys.is_array()) return ReencryptionMap{};

  // One slot per item. A chunk stops at its own first failure; the items after it in that chunk
  // stay empty and are never read, because the merge below stops at that failure too.
  const std::size_t count = keys.size();
  std::vector<std::optional<std::expected<std::string, std::string>>> slots(count);
  // Loaded once, so every chunk of this call reports to the same observer even if another is
  // installed meanwhile.
  const ReencryptionProgress observer = progress_observer.load();
  // Shared by all chunks; fetch_add(1) + 1 is the count including this item, so the third success
  // reports (3, count).
  std::atomic<std::size_t> done{0};
  for_each_chunk(count, workers, [&](std::size_t begin, std::size_t end) {
    // One hint per chunk, reused by each decrypt in that chunk and never shared with another
    // chunk.
    core::DecryptHint hint;
    for (std::size_t i = begin; i < end; ++i) {
      const auto& item = keys[i];
      const std::string ciphertext_text = text_of(member_of(item, "ciphertext"));
      auto plaintext = core::decrypt_from_b64(ciphertext_text, identity, &hint);
      // With kCarryOver an item this identity cannot open keeps its old ciphertext and is not
      // counted for progress, so reports may stop short of count.
      if (!plaintext && unreadable == Unreadable::kCarryOver) {
        slots[i].emplace(ciphertext_text);
        continue;
      }
      if (!plaintext) {
        slots[i].emplace(std::unexpect, texts.cannot_decrypt(text_of(member_of(item, "name"))));
        return;
      }
      auto ciphertext = core::encrypt_to_b64(plaintext->span(), recipients);
      // plaintext wipes itself at the end of this iteration, on both paths.
      if (!ciphertext) {
        slots[i].emplace(std::unexpect, texts.cannot_encrypt(ciphertext.error().message()));
        return;
      }
      slots[i].emplace(std::move(*ciphertext));
      if (observer) observer(done.fetch_add(1) + 1, count);
    }
  });

  ReencryptionMap map;
  for (std::size_t i = 0; i < count; ++i) {
    // The merge walks in index order, so the error returned is the lowest-indexed failure even if
    // a later chunk failed first.
    auto& slot = *slots[i];
    if (!slot) return std::unexpected(std::move(slot.error()));
    // Items with the same name collapse: the later item's ciphertext wins.
    map.insert_or_assign(text_of(member_of(keys[i], "name")), std::move(*slot));
  }
  return map;
}

// A plain nlohmann::json object keeps its keys sorted, so the result lists names alphabetically.
nlohmann::json to_json(const ReencryptionMap& map) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [name, ciphertext] : map) object[name] = ciphertext;
  return object;
}

}  // namespace lockwell::commands
