/*
 * Writes a JSON value as reply text. Plain strings are copied straight into one buffer; numbers,
 * literals and strings that need escaping go to the library's dump. json_text reserves room from
 * plain_size's estimate, then write walks objects and arrays recursively, putting commas between
 * members and sending every key and string through append_json_string. The output has to match the
 * library's compact dump byte for byte.
 */
#include "relay/routes/json_text.h"

#include <algorithm>

namespace lockwell::relay_server {
namespace {

using nlohmann::json;

std::string library_dump(const json& value) {
  // An indent of -1 gives compact output with no spaces; replace writes U+FFFD for invalid UTF-8
  // instead of throwing.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Printable ASCII other than '"' and '\\' is written as it stands.
bool needs_escaping(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes of 0x80 and up take the library path so that invalid UTF-8 gets replaced; 0x7f is
    // copied as it stands.
    return byte < 0x20 || byte >= 0x80 || c == '"' || c == '\\';
  });
}

// About the bytes the text of value takes when no string needs escaping (a number or literal
// counted as eight), so that a list's buffer is allocated once.
std::size_t plain_size(const json& value) {
  switch (value.type()) {
    case json::value_t::object: {
      // n members need n-1 commas plus two brackets. For example, {"a":1,"b":2} estimates
      // 2+1+2*(1+3+8)=27.
      std::size_t size = 2 + (value.empty() ? 0 : value.size() - 1);
      for (const auto& [key, member] : value.items()) size += key.size() + 3 + plain_size(member);
      return size;
    }
    case json::value_t::array: {
      std::size_t size = 2 + (value.empty() ? 0 : value.size() - 1);
      for (const auto& element : value) size += plain_size(element);
      return size;
    }
    case json::value_t::string:
      return value.get_ref<const std::string&>().size() + 2;
    default:
      return 8;
  }
}

void write(const json& value, std::string& out) {
  switch (value.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        append_json_string(key, out);
        out += ':';
        write(member, out);
      }
      out += '}';
      return;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        write(element, out);
      }
      out += ']';
      return;
    }
    case json::value_t::string:
      append_json_string(value.get_ref<const std::string&>(), out);
      return;
    default:
      out += library_dump(value);
      return;
  }
}

}  // namespace

void append_json_string(std::string_view text, std::string& out) {
  if (needs_escaping(text)) {
    // Wrapping the text in a json string lets dump do the escaping and the U+FFFD replacement.
    out += library_dump(json(std::string(text)));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

std::string json_text(const nlohmann::json& value) {
  std::string out;
  // The estimate only sets the reservation; escaped strings or long numbers simply grow the
  // buffer.
  out.reserve(plain_size(value));
  write(value, out);
  return out;
}

}  // namespace lockwell::relay_server
