/*
 * Turns the update manifest text into a Manifest in two passes. parse_rejecting_duplicates parses
 * the JSON through a parser callback that records the keys of each open object and throws
 * DuplicateMember on a repeat. decode_manifest catches that exception and the library's parse
 * errors, and trims the library's tag from the message. decode_document then reads the top-level
 * members, calling decode_platform for each platform entry with the required_string and
 * optional_string helpers. The first problem found is returned as the error.
 */
#include "app/update/manifest.h"

#include <nlohmann/json.hpp>
#include <set>
#include <vector>

namespace lockwell::update {
namespace {

using nlohmann::json;

// Thrown from inside the parser callback to stop the parse and carry the repeated name out to
// decode_manifest.
struct DuplicateMember {
  std::string name;
};

// nlohmann keeps the last of two equal keys silently; the parser callback sees every key, so
// a stack of the names seen per open object finds the second one.
json parse_rejecting_duplicates(std::string_view text) {
  // One set of names per object currently open, innermost last. Sibling objects may reuse a name:
  // {"a":{"x":1},"b":{"x":2}} passes, while {"a":1,"a":2} fails on the second "a".
  std::vector<std::set<std::string>> open_objects;
  json::parser_callback_t callback = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        // insert reports false in .second when the name is already in this object's set.
        if (!open_objects.back().insert(parsed.get<std::string>()).second) {
          throw DuplicateMember{parsed.get<std::string>()};
        }
        break;
      default:
        break;
    }
    // Returning true keeps every value; the only way to reject is the throw.
    return true;
  };
  return json::parse(text.begin(), text.end(), callback);
}

std::string type_name(const json& value) { return value.type_name(); }

// An absent member and a null member both give nullopt. `where` is appended to the member's name,
// for example " of platform \"linux-x86_64\"".
std::expected<std::optional<std::string>, std::string> optional_string(const json& object,
                                                                       const char* key,
                                                                       std::string_view where) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    return std::unexpected("member \"" + std::string(key) + "\"" + std::string(where) + " is " +
                           type_name(*it) + ", expected a string or null");
  }
  return it->get<std::string>();
}

// Unlike optional_string, null is not accepted here: it is reported as "is null, expected a
// string".
std::expected<std::string, std::string> required_string(const json& object, const char* key,
                                                        std::string_view where) {
  const auto it = object.find(key);
  if (it == object.end()) {
    return std::unexpected("missing member \"" + std::string(key) + "\"" + std::string(where));
  }
  if (!it->is_string()) {
    return std::unexpected("member \"" + std::string(key) + "\"" + std::string(where) + " is " +
                           type_name(*it) + ", expected a string");
  }
  return it->get<std::string>();
}

std::expected<Platform, std::string> decode_platform(const std::string& key, const json& value) {
  const std::string where = " of platform \"" + key + "\"";
  if (!value.is_object()) {
    return std::unexpected("platform \"" + key + "\" is " + type_name(value) +
                           ", expected an object");
  }
  Platform platform;
  auto url = required_string(value, "url", where);
  if (!url) return std::unexpected(url.error());
  platform.url = std::move(*url);
  auto signature = optional_string(value, "signature", where);
  if (!signature) return std::unexpected(signature.error());
  platform.signature = std::move(*signature);
  return platform;
}

// The members are read in a fixed order, so the first missing or mistyped one decides the message.
std::expected<Manifest, std::string> decode_document(const json& document) {
  if (!document.is_object()) {
    return std::unexpected("the manifest is " + type_name(document) + ", expected an object");
  }
  Manifest manifest;
  auto version = required_string(document, "version", "");
  if (!version) return std::unexpected(version.error());
  manifest.version = std::move(*version);
  auto notes = optional_string(document, "notes", "");
  if (!notes) return std::unexpected(notes.error());
  manifest.notes = std::move(*notes);
  auto pub_date = optional_string(document, "pub_date", "");
  if (!pub_date) return std::unexpected(pub_date.error());
  manifest.pub_date = std::move(*pub_date);

  if (const auto it = document.find("platforms"); it != document.end()) {
    if (!it->is_object()) {
      return std::unexpected("member \"platforms\" is " + type_name(*it) + ", expected an object");
    }
    // nlohmann::json keeps an object's members in a std::map by default, so platforms are visited
    // in key order. The first failing key in that order is the one reported.
    for (const auto& [key, value] : it->items()) {
      auto platform = decode_platform(key, value);
      if (!platform) return std::unexpected(platform.error());
      manifest.platforms.emplace(key, std::move(*platform));
    }
  }
  return manifest;
}

}  // namespace

std::expected<Manifest, std::string> decode_manifest(std::string_view text) {
  json document;
  try {
    document = parse_rejecting_duplicates(text);
  } catch (const DuplicateMember& duplicate) {
    return std::unexpected("member \"" + duplicate.name + "\" appears twice");
  } catch (const json::exception& error) {
    // Drop the library's "[json.exception.parse_error.101] " tag; people read the rest.
    std::string message = error.what();
    if (message.starts_with("[json.exception.")) {
      if (const auto end = message.find("] "); end != std::string::npos) {
        message.erase(0, end + 2);
      }
    }
    return std::unexpected(message);
  }
  return decode_document(document);
}

}  // namespace lockwell::update
