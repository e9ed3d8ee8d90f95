// Bytes from a client, read as the relay's HTTP server reads them (Beast's parser under the
// server's limits, the judgement of the headers, the request handed over), pipelined requests
// one after another. Whatever arrives, a request handed over stays within the limits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/request_reading.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lockwell::http::Settings settings;
  settings.max_header_bytes = 4096;
  settings.max_body_bytes = 8192;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (int i = 0; i < 16 && !bytes.empty(); ++i) {
    const auto result = lockwell::http::read_request(bytes, settings);
    if (result.refusal || !result.request) return 0;
    if (result.request->body.size() > settings.max_body_bytes) std::abort();
    std::size_t header_bytes = result.request->method.size() + result.request->target.size();
    for (const auto& [name, value] : result.request->headers)
      header_bytes += name.size() + value.size();
    if (header_bytes > settings.max_header_bytes) std::abort();
    if (result.used == 0 || result.used > bytes.size()) std::abort();
    bytes.remove_prefix(result.used);
  }
  return 0;
}
