// Every request-body parser of the relay and its target parser on arbitrary bytes. The first
// byte picks the parser, the rest is the body or target.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "relay/routes/requests.h"
#include "relay/routes/target.h"
#include "relay/routes/validation.h"

// Each parser's result is discarded, so only a crash or abort inside a parser fails the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lockwell::relay_server;
  // The first byte is needed to pick the parser, so an empty input has nothing to test.
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  // Taking data[0] % 15 maps each byte value onto one of the cases 0 to 14. For example, byte 200
  // gives 5 and picks parse_empty_body.
  switch (data[0] % 15) {
    case 0:
      (void)parse_register_body(input);
      break;
    case 1:
      (void)parse_create_project_body(input);
      break;
    case 2:
      (void)parse_put_value_body(input);
      break;
    case 3:
      (void)parse_add_member_body(input);
      break;
    case 4:
      (void)parse_remove_member_body(input);
      break;
    case 5:
      (void)parse_empty_body(input);
      break;
    case 6:
      (void)parse_target(input);
      // Here the same bytes serve as a request target rather than a body.
      break;
    case 7:
      (void)ciphertext_recipients(input);
      break;
    case 8:
      (void)parse_update_team_body(input);
      break;
    case 9:
      (void)parse_member_permissions_body(input);
      break;
    case 10:
      (void)parse_invite_body(input);
      break;
    case 11:
      (void)parse_update_person_body(input);
      break;
    case 12:
      (void)parse_rotate_key_body(input);
      break;
    case 13:
      (void)parse_delete_account_body(input);
      break;
    case 14:
      (void)parse_accept_invitation_body(input);
      break;
  }
  return 0;
}
