/*
 * HTTP and storage helpers for relay server tests. Api's calls each make a new cpp-httplib client
 * to base_url_, add a Bearer header when a token is given, and turn the result into an Answer
 * holding status, raw body and parsed JSON. put_value and delete_value first read the project's
 * encryption_version and send it as expected_version, so each of them makes two requests. Outbox
 * reads the .eml files that land in its folder, and join_team and store_value_unchecked write
 * straight into the relay's storage without going through HTTP.
 */
#include "tests/support/relay_people.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/age.h"
#include "core/base64.h"
#include "relay/storage/storage.h"

namespace lockwell::relay_server::testing {

namespace {
Answer to_answer(const httplib::Result& result) {
  Answer answer;
  // A request that got no response, such as a refused connection, gives a default Answer.
  if (!result) return answer;
  answer.status = result->status;
  answer.raw = result->body;
  // Parsing with exceptions off turns a non-JSON body into a discarded value instead of throwing.
  answer.body = nlohmann::json::parse(result->body, nullptr, false);
  return answer;
}

httplib::Headers auth(const std::string& token) {
  // An empty token sends no Authorization header, for unauthenticated requests.
  if (token.empty()) return {};
  return {{"Authorization", "Bearer " + token}};
}
}  // namespace

Answer Api::get(const std::string& path, const std::string& token) const {
  httplib::Client client(base_url_);
  return to_answer(client.Get(path.c_str(), auth(token)));
}

Answer Api::send(const std::string& method, const std::string& path, const nlohmann::json& body,
                 const std::string& token) const {
  return send_raw(method, path, body.dump(), token);
}

Answer Api::send_raw(const std::string& method, const std::string& path, const std::string& body,
                     const std::string& token) const {
  httplib::Client client(base_url_);
  const char* type = "application/json; charset=utf-8";
  // Chosen by the method string; any other method falls back to a GET without a body.
  if (method == "POST") return to_answer(client.Post(path.c_str(), auth(token), body, type));
  if (method == "PUT") return to_answer(client.Put(path.c_str(), auth(token), body, type));
  if (method == "PATCH") return to_answer(client.Patch(path.c_str(), auth(token), body, type));
  if (method == "DELETE") {
    return to_answer(client.Delete(path.c_str(), auth(token), body, "application/json"));
  }
  return to_answer(client.Get(path.c_str(), auth(token)));
}

// Registers a fresh identity's recipient key; any status but 201 records a test failure and
// returns an empty TestPerson.
TestPerson register_person(const Api& api, const std::string& email) {
  const auto identity = core::Identity::generate();
  const std::string key = identity.recipient().as_str();
  const Answer answer = api.send("POST", "/people", {{"email", email}, {"public_key", key}});
  EXPECT_EQ(answer.status, 201) << answer.raw;
  if (answer.status != 201) return {};
  return {answer.body["person"]["id"], answer.body["person"]["email"], answer.body["token"], key};
}

// Encrypts a fixed plaintext to recipients new keys whose identities are thrown away, so only the
// shape of the ciphertext matters; failure gives an empty string.
std::string ciphertext_for(std::size_t recipients) {
  std::vector<core::Recipient> keys;
  for (std::size_t i = 0; i < recipients; ++i) {
    keys.push_back(core::Identity::generate().recipient());
  }
  const std::string plaintext = "s3cret";
  auto text = core::encrypt_to_b64(
      std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()), keys);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// Builds age-format text whose only stanza has the type "mystery-stanza" rather than X25519, then
// base64-encodes it.
std::string ciphertext_without_x25519() {
  std::string file = "age-encryption.org/v1\n-> mystery-stanza arg\n\n--- ";
  file += std::string(43, 'A') + "\n" + std::string(40, 'x');
  return core::base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
}

std::int64_t project_version(const Api& api, const std::string& project_id,
                             const std::string& token) {
  const Answer detail = api.get("/projects/" + encode(project_id), token);
  EXPECT_EQ(detail.status, 200) << detail.raw;
  const auto& version = detail.body["project"]["encryption_version"];
  // -1 when the field is missing or not an integer.
  return version.is_number_integer() ? version.get<std::int64_t>() : -1;
}

Answer put_value(const Api& api, const std::string& project_id, const std::string& name,
                 const std::string& ciphertext, const std::string& token) {
  // The version is read just before the write, so the check passes unless something else writes in
  // between.
  return api.send(
      "PUT", "/projects/" + encode(project_id) + "/keys/" + encode(name),
      {{"ciphertext", ciphertext}, {"expected_version", project_version(api, project_id, token)}},
      token);
}

Answer delete_value(const Api& api, const std::string& project_id, const std::string& name,
                    const std::string& token) {
  return api.send("DELETE", "/projects/" + encode(project_id) + "/keys/" + encode(name),
                  {{"expected_version", project_version(api, project_id, token)}}, token);
}

// Percent-encodes every byte but letters, digits and "-._~": "a b/c" becomes "a%20b%2Fc". escape
// holds "%", two hex digits and the terminating NUL.
std::string encode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      out += escape;
    }
  }
  return out;
}

Page get_page(const std::string& base_url, const std::string& path) {
  httplib::Client client(base_url);
  const auto result = client.Get(path.c_str());
  // No token is sent; a failed request gives an empty Page.
  if (!result) return {};
  return {result->status, result->get_header_value("Content-Type"), result->body};
}

std::vector<std::string> Outbox::messages() const {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // With ec a missing folder just means no messages; sorting by path makes the order stable
  // between calls.
  for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
    if (entry.path().extension() == ".eml") files.push_back(entry.path());
  }
  std::ranges::sort(files);
  std::vector<std::string> out;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    out.push_back(text.str());
  }
  return out;
}

// Polls every 20 ms and returns once n messages exist or at the deadline with whatever was found,
// so the caller must check the count.
std::vector<std::string> Outbox::wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto found = messages();
    if (found.size() >= n || std::chrono::steady_clock::now() >= deadline) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void join_team(const std::string& database_url, const std::string& team_id,
               const std::string& person_id) {
  // A bare path is an SQLite file.
  const bool is_url = database_url.starts_with("sqlite:") || database_url.starts_with("postgres");
  auto storage = open_storage(is_url ? database_url : "sqlite:" + database_url);
  // ASSERT_TRUE returns from this void function on failure, so later steps never see a missing
  // storage or transaction.
  ASSERT_TRUE(storage.has_value());
  auto tx = (*storage)->begin(TxMode::kWrite);
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE((*tx)->put_team_member({team_id, person_id, TeamRole::kMember, false, false}));
  ASSERT_TRUE((*tx)->commit());
}

void store_value_unchecked(const std::string& database_url, const std::string& project_id,
                           const std::string& name, const std::string& ciphertext) {
  const bool is_url = database_url.starts_with("sqlite:") || database_url.starts_with("postgres");
  auto storage = open_storage(is_url ? database_url : "sqlite:" + database_url);
  ASSERT_TRUE(storage.has_value());
  auto tx = (*storage)->begin(TxMode::kWrite);
  ASSERT_TRUE(tx.has_value());
  // Written directly, without the version check the HTTP API applies.
  ASSERT_TRUE((*tx)->put_value(project_id, {name, ciphertext, "2024-01-01T00:00:00Z"}));
  ASSERT_TRUE((*tx)->commit());
}

}  // namespace lockwell::relay_server::testing
