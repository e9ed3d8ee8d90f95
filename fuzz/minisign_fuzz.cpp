// Signatures (from the manifest) and public keys (a build setting) in every form the parsers
// accept: raw signature file text, base64 of it, and base64 public keys. A parse that succeeds
// is followed by a verification over the rest of the input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "app/update/minisign.h"

namespace minisign = lockwell::update::minisign;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  minisign::PublicKey key;
  key.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
  switch (data[0] % 4) {
    case 0:
      if (auto signature = minisign::parse_signature(text)) {
        key.key_id = signature->key_id;
        (void)minisign::verify(key, *signature, std::span(data, size));
      }
      break;
    case 1:
      if (auto signature = minisign::decode_signature(text)) {
        (void)minisign::verify(key, *signature, {});
      }
      break;
    case 2:
      (void)minisign::decode_public_key(text);
      break;
    default:
      (void)minisign::parse_public_key_line(text);
      break;
  }
  return 0;
}
