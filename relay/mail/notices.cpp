#include "relay/mail/notices.h"

#include "relay/routes/validation.h"

namespace lockwell::relay_server {
namespace {

std::string display_name(const PersonRecord& person) {
  // Display names go in quotes on one line (quoted_line); addresses are checked at
  // registration.
  return person.name.empty() ? person.email : quoted_line(person.name) + " (" + person.email + ")";
}

// "2025-07-15T10:00:00.000Z" as "2025-07-15 10:00 UTC".
std::string readable_time(const std::string& iso) {
  if (iso.size() < 16) return iso;
  return iso.substr(0, 10) + " " + iso.substr(11, 5) + " UTC";
}

std::string page(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<title>" +
         html_escape(title) +
         "</title>"
         "<style>body{font:15px/1.5 system-ui,sans-serif;max-width:34em;margin:3em auto;"
         "padding:0 1em;color:#1d232b}code{font:14px ui-monospace,monospace;"
         "background:#eef1f4;padding:0 .25em}</style></head>\n<body>\n" +
         body + "</body></html>\n";
}

}  // namespace

Mail invitation_mail(const std::string& to, const std::string& team_name,
                     const PersonRecord& inviter, const std::string& link,
                     const std::string& expires_at) {
  Mail mail;
  mail.to = to;
  mail.subject = "Join " + quoted_line(team_name) + " on Lockwell";
  mail.text = display_name(inviter) + " invited you to the team " + quoted_line(team_name) +
              " on Lockwell, which keeps the team's environment variables encrypted end to "
              "end.\n\n"
              "Open this link to see how to join:\n" +
              link +
              "\n\n"
              "In short: install Lockwell and set it up with this address (" +
              to +
              "). Then accept the invitation in Lockwell: in Settings, under Team, paste this "
              "link. You join the team only when you accept.\n\n"
              "The link works until " +
              readable_time(expires_at) +
              ". Keep it to yourself: it is your invitation. If you did not expect it, ignore "
              "this message.\n";
  return mail;
}

Mail key_rotation_mail(const std::string& to, const PersonRecord& person,
                       const std::string& fingerprint,
                       const std::vector<std::string>& project_names) {
  std::string names;
  for (const auto& name : project_names) {
    if (!names.empty()) names += ", ";
    names += quoted_line(name);
  }
  Mail mail;
  mail.to = to;
  mail.subject = display_name(person) + " has a new Lockwell key";
  mail.text = display_name(person) +
              " replaced their Lockwell key. Their key fingerprint is now:\n\n    " + fingerprint +
              "\n\nAsk them to read their fingerprint to you (in Lockwell's settings) and compare "
              "it before you trust the new key.\n\n"
              "Values encrypted to their old key no longer open for them in: " +
              names +
              ".\nTo restore their access, any member of the project who can still open all of "
              "its values opens it in Lockwell and adds " +
              person.email + " again: that re-encrypts every value to the new key.\n";
  return mail;
}

Mail team_transfer_mail(const std::string& to, const std::string& team_name,
                        const PersonRecord& former_admin) {
  Mail mail;
  mail.to = to;
  mail.subject = "You now administer " + quoted_line(team_name) + " on Lockwell";
  mail.text = display_name(former_admin) +
              " deleted their Lockwell account. They administered the team " +
              quoted_line(team_name) +
              ", and as the member who joined it first you are its admin now: you can rename "
              "it, invite people and set what its members may do.\n\n"
              "The team's projects and their values stay as they were.\n";
  return mail;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string join_page_html(const std::string& team_name, const std::string& email,
                           const std::string& token, const std::string& expires_at) {
  const std::string team = html_escape(team_name);
  const std::string address = html_escape(email);
  return page("Join " + team_name + " on Lockwell",
              "<h1>You are invited to &ldquo;" + team +
                  "&rdquo;</h1>\n"
                  "<p>This invitation is for <strong>" +
                  address +
                  "</strong>.</p>\n"
                  "<ol>\n<li>Install Lockwell on your Mac.</li>\n"
                  "<li>Open it and set it up with the address <code>" +
                  address +
                  "</code> and this relay.</li>\n"
                  "<li>Accept the invitation: in Lockwell&rsquo;s Settings, under Team, paste the "
                  "address of this page. Or, on the command line:<br><code>lockwell call "
                  "accept_invitation '{\"token\": \"" +
                  html_escape(token) +
                  "\"}'</code></li>\n"
                  "<li>You join the team when you accept. A teammate then adds you to the projects "
                  "you need.</li>\n</ol>\n"
                  "<p>The invitation works until " +
                  html_escape(readable_time(expires_at)) +
                  ". Keep this address to yourself: it is your invitation.</p>\n");
}

std::string invalid_invitation_html() {
  return page("Invitation not valid",
              "<h1>This invitation link is not valid</h1>\n"
              "<p>It may have been withdrawn, already used, or it has expired. Ask the person "
              "who invited you for a new one.</p>\n");
}

}  // namespace lockwell::relay_server
