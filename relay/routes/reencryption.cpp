/*
 * Checks and applies the re-encryption that a membership change or an account deletion sends, and
 * keeps a project's two version counters and its size limit. check_reencryption only reads.
 * apply_reencryption writes every ciphertext, then compares the new size against the size read
 * before the writes, then moves both versions through mark_members_changed. Callers run
 * check_reencryption before apply_reencryption in the same transaction. reencryption_required
 * builds the 409 that tells a client which projects it still has to re-encrypt.
 */
#include "relay/routes/reencryption.h"

#include "relay/routes/route_support.h"
#include "relay/routes/validation.h"
#include "relay/storage/ids.h"
#include "relay/storage/limits.h"

namespace lockwell::relay_server {

ApiError reencryption_required(const std::vector<PendingReencryption>& pending,
                               std::string message) {
  nlohmann::json projects = nlohmann::json::array();
  for (const auto& p : pending) {
    // The current encryption_version is sent as expected_version, so the client can put it
    // straight back into its retry.
    projects.push_back({{"id", p.project.id}, {"expected_version", p.project.encryption_version}});
  }
  return ApiError{
      409, "reencryption_required", std::move(message), {{"projects", std::move(projects)}}};
}

std::expected<void, ApiError> check_reencryption(Transaction& tx, const ProjectRecord& project,
                                                 const ReencryptionBody& body,
                                                 std::size_t member_count) {
  // This is exact equality, unlike the range that check_write_version accepts. Any write since the
  // client's read, even a plain value write, refuses the whole re-encryption.
  if (body.expected_version != project.encryption_version) {
    return std::unexpected(
        ApiError{409, "version_conflict",
                 "The project changed since you read it (its encryption version is now " +
                     std::to_string(project.encryption_version) + "). Nothing was changed."});
  }
  auto names = tx.value_names(project.id);
  if (!names) return std::unexpected(from_storage(names.error()));
  std::size_t missing = 0;
  for (const auto& name : *names) missing += body.keys.contains(name) ? 0 : 1;
  // keys is a std::map, so its names are distinct. Subtracting the stored names it matched leaves
  // the names that are not stored. Example: stored {a,b,c} and keys {a,b,d} give missing=1 (c),
  // matched=3-1=2 and extra=3-2=1 (d).
  const std::size_t extra = body.keys.size() - (names->size() - missing);
  if (missing != 0 || extra != 0) {
    return std::unexpected(
        ApiError{409, "incomplete_reencryption",
                 "The re-encryption must cover exactly the project's stored values (" +
                     std::to_string(missing) + " missing, " + std::to_string(extra) +
                     " not stored). Nothing was changed."});
  }
  // Every ciphertext is checked before apply_reencryption writes anything. member_count is the
  // count the caller passes, such as the members who will remain.
  for (const auto& [name, ciphertext] : body.keys) {
    auto recipients = ciphertext_recipients(ciphertext);
    if (!recipients) return std::unexpected(recipients.error());
    if (*recipients < member_count) return std::unexpected(too_few_recipients());
  }
  return {};
}

std::expected<void, ApiError> apply_reencryption(Transaction& tx, const ProjectRecord& project,
                                                 ReencryptionBody& body) {
  // The size is read before any write, so that check_project_size can tell growth from shrinking.
  auto bytes_before = tx.stored_bytes(project.id);
  if (!bytes_before) return std::unexpected(from_storage(bytes_before.error()));
  // One timestamp is shared by every value rewritten in this request.
  const std::string now = now_iso8601();
  for (auto& [name, ciphertext] : body.keys) {
    // The ciphertext is moved out, so body.keys holds emptied strings after this loop.
    auto ok = tx.put_value(project.id, StoredValue{name, std::move(ciphertext), now});
    if (!ok) return std::unexpected(from_storage(ok.error()));
  }
  if (auto fits = check_project_size(tx, project.id, *bytes_before); !fits) return fits;
  // The version moves only after every write and the size check have succeeded.
  return mark_members_changed(tx, project);
}

std::expected<void, ApiError> check_project_size(Transaction& tx, std::string_view project_id,
                                                 std::int64_t bytes_before) {
  auto bytes = tx.stored_bytes(project_id);
  if (!bytes) return std::unexpected(from_storage(bytes.error()));
  // Both conditions must hold. Example: a project already over kMaxProjectBytes whose size drops
  // from B to B-100 passes, and one that grows from B-100 to B is refused.
  if (*bytes > kMaxProjectBytes && *bytes > bytes_before) {
    return std::unexpected(ApiError{
        413, "project_too_large",
        "A project's values can take at most 8 MiB, and this change would pass that. Nothing "
        "was changed."});
  }
  return {};
}

std::expected<void, ApiError> mark_members_changed(Transaction& tx, const ProjectRecord& project) {
  const std::int64_t version = project.encryption_version + 1;
  auto ok = tx.set_encryption_version(project.id, version);
  if (!ok) return std::unexpected(from_storage(ok.error()));
  // Both counters get the same new value. check_write_version then refuses any expected_version
  // below it, so writers that read before this change must re-read the members.
  ok = tx.set_members_version(project.id, version);
  if (!ok) return std::unexpected(from_storage(ok.error()));
  return {};
}

}  // namespace lockwell::relay_server
