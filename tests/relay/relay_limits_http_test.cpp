// Per-person limits over real HTTP: the projects one person may own and the ciphertext bytes
// their projects may hold, whoever stores them.

#include <gtest/gtest.h>

#include "core/age.h"
#include "core/identity.h"
#include "tests/support/relay_people.h"
#include "tests/support/relay_process.h"

namespace lockwell::relay_server::testing {
namespace {

using nlohmann::json;

// A real age ciphertext for one fresh key whose base64 is about `bytes` long.
std::string ciphertext_of_size(std::size_t bytes) {
  const std::string plaintext(bytes * 3 / 4 - 300, 'x');
  const std::vector<core::Recipient> keys{core::Identity::generate().recipient()};
  return core::encrypt_to_b64(
             std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()),
             keys)
      .value();
}

TEST(RelayLimits, ProjectsPerPersonAndStoredBytesPerOwner) {
  test::RelayProcess relay({"--max-projects-per-person", "2", "--max-storage-per-person", "1"});
  const Api a(relay.base_url());
  const TestPerson ann = register_person(a, "ann.limits@example.com");
  const TestPerson bob = register_person(a, "bob.limits@example.com");

  std::vector<std::string> projects;
  for (int i = 0; i < 2; ++i) {
    const Answer created =
        a.send("POST", "/projects", {{"name", "p" + std::to_string(i)}}, ann.token);
    ASSERT_EQ(created.status, 201) << created.raw;
    projects.push_back(created.body["project"]["id"]);
  }
  const Answer third = a.send("POST", "/projects", {{"name", "p2"}}, ann.token);
  EXPECT_EQ(third.status, 403) << third.raw;
  EXPECT_EQ(third.code(), "project_limit_reached");
  EXPECT_EQ(a.send("POST", "/projects", {{"name", "bobs"}}, bob.token).status, 201)
      << "the limit is per person";
  ASSERT_EQ(a.send("DELETE", "/projects/" + projects[1], json::object(), ann.token).status, 200);
  const Answer again = a.send("POST", "/projects", {{"name", "p3"}}, ann.token);
  ASSERT_EQ(again.status, 201) << again.raw;
  projects[1] = again.body["project"]["id"];

  // 1 MiB over both of Ann's projects: five values of ~200 KiB fit, a sixth does not.
  const std::string value = ciphertext_of_size(200 * 1024);
  ASSERT_LT(value.size(), 256u * 1024);
  for (int i = 0; i < 5; ++i) {
    const std::string path = "/projects/" + projects[i % 2] + "/keys/V" + std::to_string(i);
    const Answer put =
        a.send("PUT", path, {{"ciphertext", value}, {"expected_version", 1}}, ann.token);
    ASSERT_EQ(put.status, 200) << i << put.raw;
  }
  const Answer over = a.send("PUT", "/projects/" + projects[0] + "/keys/V5",
                             {{"ciphertext", value}, {"expected_version", 1}}, ann.token);
  EXPECT_EQ(over.status, 507) << over.raw;
  EXPECT_EQ(over.code(), "storage_limit_reached");
  EXPECT_EQ(a.get("/projects/" + projects[0] + "/keys", ann.token).body["keys"].size(), 3u);
  // Replacing a value counts its new size instead of the old one.
  EXPECT_EQ(
      a.send("PUT", "/projects/" + projects[0] + "/keys/V0",
             {{"ciphertext", ciphertext_of_size(200 * 1024)}, {"expected_version", 1}}, ann.token)
          .status,
      200);
  // Freeing space lets the value in.
  ASSERT_EQ(a.send("DELETE", "/projects/" + projects[1] + "/keys/V1", {{"expected_version", 1}},
                   ann.token)
                .status,
            200);
  EXPECT_EQ(a.send("PUT", "/projects/" + projects[0] + "/keys/V5",
                   {{"ciphertext", value}, {"expected_version", 1}}, ann.token)
                .status,
            200);
}

}  // namespace
}  // namespace lockwell::relay_server::testing
