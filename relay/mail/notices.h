#pragma once

// The texts of the relay's mail and of the invitation page. Everything that comes from the
// database is inserted as data: plain text in mail, HTML-escaped in the page.

#include <string>
#include <string_view>
#include <vector>

#include "relay/mail/mail.h"
#include "relay/storage/storage.h"

namespace lockwell::relay_server {

// The invitation: who invites, into which team, the link and until when it works.
Mail invitation_mail(const std::string& to, const std::string& team_name,
                     const PersonRecord& inviter, const std::string& link,
                     const std::string& expires_at);

// To a member of projects the person shares: their key changed, the new fingerprint, which
// shared projects wait for re-encryption and how to restore the person's access.
Mail key_rotation_mail(const std::string& to, const PersonRecord& person,
                       const std::string& fingerprint,
                       const std::vector<std::string>& project_names);

// To the member a team passed to because its admin deleted their account: the team is theirs
// to administer now.
Mail team_transfer_mail(const std::string& to, const std::string& team_name,
                        const PersonRecord& former_admin);

// Escapes the five characters that are special in HTML text and attribute values.
std::string html_escape(std::string_view text);

// The page behind an invitation link: how to accept it in the app with the link's token.
std::string join_page_html(const std::string& team_name, const std::string& email,
                           const std::string& token, const std::string& expires_at);
// The page for a link that is unknown, withdrawn, used or expired.
std::string invalid_invitation_html();

}  // namespace lockwell::relay_server
