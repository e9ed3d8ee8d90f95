#pragma once

#include <string>

#include "app/relay/relay.h"

namespace lockwell::relay_client {

// The sentence people read for a relay error: a fixed explanation for "owner_only",
// "unauthorized", "version_conflict" and "incomplete_reencryption" (exact, case-sensitive code
// match), the error's own message for every other code. Never fails.
//
// The page recognises the "unauthorized" text by "doesn't recognise your account" and then
// offers to register again; change both together.
[[nodiscard]] std::string explain(RelayError error);

}  // namespace lockwell::relay_client
