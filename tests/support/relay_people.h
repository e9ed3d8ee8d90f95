#pragma once

// Helpers for the HTTP suites: a tiny JSON client and registered test people.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/identity.h"

namespace lockwell::relay_server::testing {

struct Answer {
  int status = 0;  // 0: no response
  nlohmann::json body;
  std::string raw;
  std::string code() const { return body.is_object() ? body.value("error", "") : ""; }
};

// One client per thread; keeps its connection.
class Api {
 public:
  explicit Api(std::string base_url) : base_url_(std::move(base_url)) {}
  Answer get(const std::string& path, const std::string& token = "") const;
  Answer send(const std::string& method, const std::string& path, const nlohmann::json& body,
              const std::string& token = "") const;
  Answer send_raw(const std::string& method, const std::string& path, const std::string& body,
                  const std::string& token = "") const;

 private:
  std::string base_url_;
};

struct TestPerson {
  std::string id;
  std::string email;
  std::string token;
  std::string public_key;
};

// Registers a fresh person with a new key; fails the test on refusal.
TestPerson register_person(const Api& api, const std::string& email);

// base64 of an age file encrypted to `recipients` fresh keys (so it has that many X25519
// stanzas).
std::string ciphertext_for(std::size_t recipients);

// base64 of an age file whose header parses but holds no X25519 stanza.
std::string ciphertext_without_x25519();

// The project's encryption_version as its member `token` reads it now (-1 when unreadable).
std::int64_t project_version(const Api& api, const std::string& project_id,
                             const std::string& token);

// A value write as a client makes it: at the version it read just before.
Answer put_value(const Api& api, const std::string& project_id, const std::string& name,
                 const std::string& ciphertext, const std::string& token);
Answer delete_value(const Api& api, const std::string& project_id, const std::string& name,
                    const std::string& token);

// Percent-encodes every byte but ASCII letters, digits and "-._~".
std::string encode(const std::string& text);

// A page for people, as a browser would fetch it.
struct Page {
  int status = 0;
  std::string content_type;
  std::string body;
};
Page get_page(const std::string& base_url, const std::string& path);

// The relay's mail outbox folder: the .eml files it wrote, oldest first.
class Outbox {
 public:
  explicit Outbox(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::size_t count() const { return messages().size(); }
  std::vector<std::string> messages() const;
  // Waits until at least n messages are there (mail is written after the answer).
  std::vector<std::string> wait_for(
      std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  std::filesystem::path folder_;
};

// Puts the person into the team directly in the database (by its URL, either backend).
void join_team(const std::string& database_url, const std::string& team_id,
               const std::string& person_id);

// Stores a value straight into the database (by its URL, either backend), past every check of
// the relay's routes: a value as an older relay accepted it (a name it now refuses, say).
void store_value_unchecked(const std::string& database_url, const std::string& project_id,
                           const std::string& name, const std::string& ciphertext);

}  // namespace lockwell::relay_server::testing
