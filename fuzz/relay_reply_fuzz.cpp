// Relay replies: status handling and body parsing (finish), then the registration decoding.
// The first two bytes choose the status; the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/relay/relay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lockwell::relay_client;
  if (size < 2) return 0;
  HttpResponse response;
  response.status = 100 + (data[0] | (data[1] << 8)) % 500;
  response.body.assign(reinterpret_cast<const char*>(data + 2), size - 2);

  auto reply = Relay::finish(response);
  if (!reply) {
    if (reply.error().code.empty() || reply.error().message.empty()) __builtin_trap();
    return 0;
  }
  auto registration = decode_registration(*reply);
  if (!registration && registration.error().code != "bad_response") __builtin_trap();
  (void)reply->dump();
  return 0;
}
