// Update manifests come from the network: decoding must never crash, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/update/check.h"
#include "app/update/manifest.h"
#include "app/update/version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto manifest = lockwell::update::decode_manifest(text)) {
    const auto result = lockwell::update::evaluate(*manifest, "0.2.0", "linux-x86_64");
    (void)result.to_json().dump();
  }
  (void)lockwell::update::is_newer(text, "0.2.0");
  return 0;
}
