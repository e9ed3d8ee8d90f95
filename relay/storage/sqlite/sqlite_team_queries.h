#pragma once

// The SQLite statements for teams, invitations and changes to people, kept apart from
// sqlite_storage.cpp so that each file stays one screenful of concerns. Each function runs
// inside the caller's open transaction on the given connection.

#include <optional>
#include <string_view>
#include <vector>

#include "relay/storage/sqlite/sqlite_db.h"
#include "relay/storage/storage.h"

namespace lockwell::relay_server::sqlite {

// Rows of "SELECT id, name, admin_person_id, members_can_manage_people,
// members_can_manage_projects" and of "SELECT id, name, owner_person_id, team_id,
// encryption_version, members_version", in that column order.
TeamRecord team_from(const Statement& s);
ProjectRecord project_from(const Statement& s);

StorageResult<void> set_person_name(Connection& db, std::string_view id, std::string_view name);
StorageResult<void> set_public_key(Connection& db, std::string_view id, std::string_view key);
StorageResult<void> delete_person(Connection& db, std::string_view id);

StorageResult<std::vector<TeamOfPerson>> teams_of(Connection& db, std::string_view person_id);
StorageResult<std::vector<TeamRecord>> teams_administered_by(Connection& db,
                                                             std::string_view person_id);
StorageResult<void> update_team(Connection& db, const TeamRecord& t);
StorageResult<void> remove_team_member(Connection& db, std::string_view team_id,
                                       std::string_view person_id);
StorageResult<void> set_team_admin(Connection& db, std::string_view team_id,
                                   std::string_view person_id);
StorageResult<void> delete_team(Connection& db, std::string_view id);
StorageResult<std::vector<TeamMemberRecord>> team_members(Connection& db, std::string_view team_id);
StorageResult<std::vector<ProjectRecord>> projects_in_team(Connection& db,
                                                           std::string_view team_id);

StorageResult<void> put_invitation(Connection& db, const InvitationRecord& invitation);
StorageResult<std::optional<InvitationRecord>> invitation_by_token(Connection& db,
                                                                   const TokenHash& hash);
StorageResult<std::vector<InvitationRecord>> invitations_for(Connection& db,
                                                             std::string_view email_key);
StorageResult<std::vector<InvitationRecord>> pending_invitations(Connection& db,
                                                                 std::string_view team_id,
                                                                 std::string_view now);
StorageResult<bool> delete_invitation(Connection& db, std::string_view team_id,
                                      std::string_view email_key);
StorageResult<void> delete_invitations_for(Connection& db, std::string_view email_key);

}  // namespace lockwell::relay_server::sqlite
