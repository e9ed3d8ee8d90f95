// People: registration and lookup, plus the health check.

#include "relay/routes/requests.h"
#include "relay/routes/route_support.h"
#include "relay/routes/validation.h"
#include "relay/storage/ids.h"

namespace lockwell::relay_server {

using nlohmann::json;

json person_json(const PersonRecord& person) {
  return {{"id", person.id},
          {"email", person.email},
          {"public_key", person.public_key},
          {"name", person.name}};
}

// Asks the database a question, so that the answer says whether it answers (a transaction can
// begin without reaching it). A load balancer takes a relay whose database fails out of service.
Outcome handle_healthz(Context& context) {
  if (!context.tx.person_by_id("-")) {
    return std::unexpected(ApiError{503, "database_unavailable",
                                    "The relay cannot reach its database right now. Try again "
                                    "in a moment."});
  }
  return Reply{200, {{"status", "ok"}, {"database", "ok"}}};
}

// Creates the person, their first token and their own team, in which they are the admin.
Outcome handle_register(Context& context) {
  LW_REQUIRE(body, parse_register_body(context.body));
  const std::string key = email_key(body.email);
  LW_TRY(same_email, context.tx.person_by_email_key(key));
  if (same_email) {
    return std::unexpected(
        ApiError{409, "email_taken", "Someone has already registered with that email address."});
  }
  LW_TRY(same_key, context.tx.person_by_public_key(body.public_key));
  if (same_key) {
    return std::unexpected(
        ApiError{409, "public_key_taken", "That public key already belongs to another person."});
  }

  const PersonRecord person{new_id(), body.email, body.public_key, ""};
  LW_CHECK(context.tx.insert_person(person, key));
  const core::SecretString token = new_token();
  LW_CHECK(context.tx.insert_token(person.id, hash_token(token.view())));

  TeamRecord team;
  team.id = new_id();
  team.name = person.email + "'s team";
  team.admin_person_id = person.id;
  LW_CHECK(context.tx.insert_team(team));
  LW_CHECK(context.tx.put_team_member({team.id, person.id, TeamRole::kAdmin, true, true}));

  // Invitations of the address stay pending: registering joins no team, since addresses are
  // not verified. The person accepts each one with the token from its mail.
  return Reply{201, {{"person", person_json(person)}, {"token", std::string(token.view())}}};
}

// Finds a person by email, but only among people who share a team with the caller: for anyone
// else the answer is the same "not_found" as for an address nobody registered, so the lookup
// cannot be used to probe which addresses have accounts.
Outcome handle_lookup(Context& context) {
  const auto email = context.target.query.find("email");
  if (email == context.target.query.end()) {
    return std::unexpected(bad_request("The query parameter \"email\" is missing."));
  }
  const ApiError nobody = not_found("Nobody you share a team with has registered with that email.");
  auto normalized = normalize_email(email->second);
  if (!normalized) return std::unexpected(nobody);
  LW_TRY(person, context.tx.person_by_email_key(email_key(*normalized)));
  if (!person) return std::unexpected(nobody);
  LW_TRY(shared, context.tx.share_a_team(context.caller->id, person->id));
  if (!shared) return std::unexpected(nobody);
  return Reply{200, {{"person", person_json(*person)}}};
}

}  // namespace lockwell::relay_server
