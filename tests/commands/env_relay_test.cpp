// import_env and export_env against a real relay and the real keyring.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "app/commands/dispatcher.h"
#include "app/commands/env_import_export.h"
#include "app/commands/projects.h"
#include "core/age.h"
#include "tests/support/fifo_feeder.h"
#include "tests/support/relay_account_fixture.h"

namespace lockwell::commands {
namespace {

using nlohmann::ordered_json;
using testing::TestPerson;
namespace fs = std::filesystem;

// Temporary files are written under root_, which the base fixture provides.
class EnvRelayTest : public testing::RelayAccountTest {
 protected:
  std::string new_project() {
    auto created = create_project("Env");
    EXPECT_TRUE(created.has_value());
    return (*created)["project"]["id"];
  }
  std::string file(const std::string& name, const std::string& text) {
    const fs::path p = root_ / name;
    // The file is written in binary mode so the BOM and CRLF bytes reach it unchanged.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static unsigned mode_of(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // Only the permission bits are kept; the file-type bits are masked off.
    return st.st_mode & 0777;
  }
  // name -> value of the readable values, in the relay's order.
  std::vector<std::pair<std::string, std::string>> values(const std::string& id) {
    std::vector<std::pair<std::string, std::string>> out;
    const ordered_json detail = *project_detail(id);
    for (const auto& e : detail["keys"]) {
      // Values the current person cannot open are left out.
      if (e["readable"] == true) out.emplace_back(e["name"], e["value"]);
    }
    // The pairs are sorted by name, so comparisons do not depend on how the relay orders keys.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(EnvRelayTest, ImportUploadsEveryEntryLastDuplicateWins) {
  const TestPerson& me = person("importer");
  const std::string id = new_project();
  const std::string path = file("in.env",
                                "\xEF\xBB\xBF"
                                "BOM=skipped\r\n"
                                "# comment\r\n"
                                "export  DB_URL = postgres://h/db?a=b\r\n"
                                "QUOTED=\" keep blanks \"\r\n"
                                "LONE=\"\r\n"
                                "MY-KEY=skipped\r\n"
                                "A=1 # note\r\n"
                                "A=2\r\n"
                                "no equals sign\r\n");
  auto imported = dispatch("import_env", {{"projectId", id}, {"path", path}});
  ASSERT_TRUE(imported.has_value()) << imported.error();
  // Three names stored (A once, with its last value); every line passed over named with its
  // number and reason.
  EXPECT_EQ(*imported, ordered_json::parse(R"({"imported": 3,
      "skipped": [
        {"line": 1, "reason": "the name holds characters other than letters, digits and _"},
        {"line": 5, "reason": "its quote is never closed"},
        {"line": 6, "reason": "the name holds characters other than letters, digits and _"},
        {"line": 9, "reason": "it has no \"=\""}],
      "duplicates": [{"name": "A", "lines": [7, 8]}]})"));
  EXPECT_EQ(values(id),
            (std::vector<std::pair<std::string, std::string>>{
                {"A", "2"}, {"DB_URL", "postgres://h/db?a=b"}, {"QUOTED", " keep blanks "}}));
  for (const auto& stored : stored_keys(me, id)) {
    // Every stored value is sealed to the importer's key.
    EXPECT_TRUE(age_decrypt(stored["ciphertext"], me.identity).has_value()) << stored["name"];
  }

  // A file holding only a comment and blank lines imports nothing, skips nothing and reports no
  // duplicates.
  EXPECT_EQ(*import_env(id, file("empty.env", "# nothing\n\n")),
            ordered_json::parse(R"({"imported": 0, "skipped": [], "duplicates": []})"));
}

TEST_F(EnvRelayTest, ImportFailures) {
  const TestPerson& me = person("importer");
  const std::string id = new_project();
  const std::string missing = (root_ / "missing.env").string();
  // The bytes 0xFF and 0xFE are not valid UTF-8.
  const std::string not_text = file("binary.env", "A=\xFF\xFE\n");
  struct Case {
    const char* what;
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing", missing, "Could not read " + missing + ": No such file or directory"},
      {"directory", root_.string(), "Could not read " + root_.string() + ": Is a directory"},
      {"not UTF-8", not_text, "Could not read " + not_text + ": the file is not valid UTF-8 text"},
  };
  // Each error names the path followed by the reason it could not be read.
  for (const auto& c : cases) {
    auto answer = import_env(id, c.path);
    ASSERT_FALSE(answer.has_value()) << c.what;
    EXPECT_EQ(answer.error(), c.error) << c.what;
  }
  {
    // A FIFO that would hand an entry to a reader that opened it like a file, and a link to a
    // device that never ends.
    const fs::path fifo = root_ / "pipe.env";
    test::FifoFeeder feeder(fifo, "FROM_PIPE=1\n");
    const fs::path device = root_ / "zero.env";
    fs::create_symlink("/dev/zero", device);
    // The FIFO and the symlink to a device are both refused as not regular files, through the
    // dispatcher.
    for (const fs::path& special : {fifo, device}) {
      auto answer = dispatch("import_env", {{"projectId", id}, {"path", special.string()}});
      ASSERT_FALSE(answer.has_value()) << special;
      EXPECT_EQ(answer.error(),
                "Could not read " + special.string() + ": it is not a regular file");
    }
  }
  // None of the failed imports stored any value.
  EXPECT_TRUE(values(id).empty());

  // The project is read before the file: an unreachable relay fails an empty import too.
  ASSERT_TRUE(
      config::save(config::Config{me.id, me.email, "http://127.0.0.1:9", me.public_key(), {}, {}}));
  EXPECT_TRUE(import_env(id, file("e.env", "")).error().starts_with("Can't reach the relay"));
}

TEST_F(EnvRelayTest, ExportWritesReadableValuesIntoAPrivateFile) {
  const TestPerson& me = person("exporter");
  const std::string id = new_project();
  // The values exercise quoting: a single quote, $, a backslash, blanks, #, double quotes, an
  // empty value and a newline.
  for (auto [name, value] :
       std::vector<std::pair<const char*, const char*>>{{"PLAIN", "a=b'c$d\\e"},
                                                        {"SPACED", "a b"},
                                                        {"HASH", "x#y"},
                                                        {"QUOTE", "say \"hi\""},
                                                        {"EMPTY", ""},
                                                        {"MULTI", "l1\nl2"}}) {
    ASSERT_TRUE(set_key(id, name, core::SecretString(value)).has_value());
  }
  const core::Identity stranger = core::Identity::generate();
  const std::vector<core::Recipient> to{stranger.recipient()};
  // SEALED is an empty value encrypted to a stranger's key only, so the exporter cannot open it.
  // put_ciphertext stores it as it is.
  auto sealed = core::encrypt_to_b64(std::span<const std::uint8_t>(), to);
  ASSERT_TRUE(put_ciphertext(me, id, "SEALED", *sealed));

  // Over an existing file that everybody could read.
  const std::string path = file("out.env", "OLD=1\n");
  // The existing file is made readable by everybody so the test can show that export leaves it at
  // 0600.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto exported = dispatch("export_env", {{"projectId", id}, {"path", path}});
  ASSERT_TRUE(exported.has_value()) << exported.error();
  // written counts only the six readable values. SEALED is neither written nor listed in skipped.
  EXPECT_EQ(*exported,
            ordered_json({{"path", path}, {"written", 6}, {"skipped", ordered_json::array()}}));
  EXPECT_EQ(mode_of(path), 0600u);

  // In the relay's order, one line per readable value.
  std::string want;
  const ordered_json detail = *project_detail(id);
  for (const auto& e : detail["keys"]) {
    const std::string name = e["name"];
    // Values are wrapped in single quotes, and an embedded single quote becomes '\''. An empty
    // value is written bare, and a newline stays inside the quotes.
    if (name == "PLAIN") want += "PLAIN='a=b'\\''c$d\\e'\n";
    if (name == "SPACED") want += "SPACED='a b'\n";
    if (name == "HASH") want += "HASH='x#y'\n";
    if (name == "QUOTE") want += "QUOTE='say \"hi\"'\n";
    if (name == "EMPTY") want += "EMPTY=\n";
    if (name == "MULTI") want += "MULTI='l1\nl2'\n";
  }
  // The expected lines follow the order of the keys in project_detail, which is the order the file
  // must have.
  EXPECT_EQ(read(path), want);
}

TEST_F(EnvRelayTest, ExportOfNothingReadableIsAnEmptyPrivateFile) {
  const TestPerson& me = person("exporter");
  const std::string id = new_project();
  const core::Identity stranger = core::Identity::generate();
  const std::vector<core::Recipient> to{stranger.recipient()};
  auto sealed = core::encrypt_to_b64(std::span<const std::uint8_t>(), to);
  ASSERT_TRUE(put_ciphertext(me, id, "SEALED", *sealed));

  const std::string fresh = (root_ / "new.env").string();
  // With only an unreadable value, a new file is still created, empty and with mode 0600.
  EXPECT_EQ(*export_env(id, fresh),
            ordered_json({{"path", fresh}, {"written", 0}, {"skipped", ordered_json::array()}}));
  EXPECT_EQ(read(fresh), "");
  EXPECT_EQ(mode_of(fresh), 0600u);
}

TEST_F(EnvRelayTest, ExportRefusalsLeaveFilesAlone) {
  const TestPerson& me = person("exporter");
  const std::string id = new_project();
  ASSERT_TRUE(set_key(id, "A", core::SecretString("1")).has_value());

  const std::string target = file("target.env", "KEEP=1\n");
  const fs::path link = root_ / "link.env";
  // Export must not write through a symlink. The file the link points to keeps its old text.
  fs::create_symlink(target, link);
  auto answer = export_env(id, link.string());
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().starts_with("Could not write " + link.string() + ": "));
  EXPECT_EQ(read(target), "KEEP=1\n");

  // A failing project_detail touches no file.
  const std::string untouched = (root_ / "never.env").string();
  // Caches are cleared so that project_detail has to load the identity from the keyring, where it
  // has just been deleted.
  clear_caches();
  ASSERT_TRUE(keychain().delete_identity(me.id).has_value());
  answer = export_env(id, untouched);
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().starts_with("Your private key is not in this Mac's Keychain."));
  // The error comes from project_detail, and no file is created at the path.
  EXPECT_FALSE(fs::exists(untouched));
}

}  // namespace
}  // namespace lockwell::commands
