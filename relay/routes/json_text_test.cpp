#include "relay/routes/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace lockwell::relay_server {
namespace {

using nlohmann::json;

std::string library_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Every reply body must be byte for byte what the library writes, whatever the strings hold.
TEST(JsonText, SameBytesAsTheLibrary) {
  const std::string bad_utf8 = std::string("a\xff") + "b\xc3";
  const json cases[] = {
      nullptr,
      true,
      0,
      -17,
      18446744073709551615ull,
      0.1,
      1e300,
      "",
      "plain base64 YWJj+/==",
      "quote \" slash / del \x7f",
      "back\\slash",
      "\x1f",
      "controls \b\f\n\r\t \x01 \x1f",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91",
      bad_utf8,
      json::object(),
      json::array(),
      json{{"z", 1}, {"a", {1, "two", nullptr, json::object(), json::array()}}},
      json{{"keys",
            {{{"name", "API_KEY"},
              {"ciphertext", std::string(5000, 'Q')},
              {"updated_at", "2026-01-01T00:00:00Z"}}}},
           {"encryption_version", 12}},
      json{{bad_utf8, bad_utf8}, {"k\"ey", {{"n\n", -0.5}}}},
  };
  for (const json& value : cases) {
    EXPECT_EQ(json_text(value), library_text(value)) << library_text(value);
    // Strings written on their own, after what is already in the buffer.
    if (value.is_string()) {
      std::string out = "[";
      append_json_string(value.get_ref<const std::string&>(), out);
      EXPECT_EQ(out, "[" + library_text(value)) << library_text(value);
    }
  }
}

}  // namespace
}  // namespace lockwell::relay_server
