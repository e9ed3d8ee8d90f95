// Interoperability with the reference age implementations: Debian's age and age-keygen, and
// the npm age-encryption package (through tests/interop/age_tool.mjs).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/age.h"
#include "core/text.h"
#include "tests/support/temp_folder.h"

// POSIX requires this declaration; passing environ gives each child this process's environment,
// including the PATH that posix_spawnp searches.
extern char** environ;

namespace lockwell::core {
namespace {

namespace fs = std::filesystem;

// Path to the Node helper script, rooted at LOCKWELL_SOURCE_DIR.
const std::string kNodeTool = std::string(LOCKWELL_SOURCE_DIR) + "/tests/interop/age_tool.mjs";

// Runs argv (looked up on PATH) with stdin and stdout redirected to files; returns the exit
// status, or -1 when it could not run.
int run(const std::vector<std::string>& argv, const fs::path& in, const fs::path& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // An empty path maps to /dev/null, so callers pass {} when a tool reads or writes named files
  // itself.
  posix_spawn_file_actions_addopen(&actions, 0, in.empty() ? "/dev/null" : in.c_str(), O_RDONLY, 0);
  // The output file is created or truncated, so bytes from an earlier run cannot linger past the
  // new output.
  posix_spawn_file_actions_addopen(&actions, 1, out.empty() ? "/dev/null" : out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  // posix_spawnp looks up args[0] on PATH; the char pointers stay valid because argv outlives the
  // call.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A spawn failure, such as a missing tool, returns -1, which never matches the expected 0.
  if (rc != 0) return -1;
  int status = 0;
  // A child ended by a signal also reports -1 rather than a status.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Reads the whole file as raw bytes; a file that cannot be opened yields an empty vector.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, std::span<const std::uint8_t> bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  // randombytes_buf is skipped for n of 0, so the empty vector's data pointer is never handed to
  // it.
  if (n != 0) randombytes_buf(v.data(), n);
  return v;
}

class AgeInterop : public testing::Test {
 protected:
  // A key pair from age-keygen: the key file's path and the parsed identity.
  struct KeygenKey {
    fs::path file;
    std::string public_text;
  };
  // Runs age-keygen to write key file n and takes the recipient from its "# public key: " line; 14
  // is that prefix's length. EXPECT_EQ lets the test continue with an empty public_text if the
  // tool fails.
  KeygenKey keygen(int n) {
    const fs::path file = dir_ / ("key" + std::to_string(n) + ".txt");
    EXPECT_EQ(run({"age-keygen", "-o", file.string()}, {}, {}), 0);
    KeygenKey key{file, {}};
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("# public key: ")) key.public_text = line.substr(14);
    }
    return key;
  }

  test::TempFolder folder_{"age"};
  // Initialized after folder_ because members are initialized in declaration order.
  const fs::path dir_ = folder_.path();
};

TEST_F(AgeInterop, AgeKeygenKeysParse) {
  for (int i = 0; i < 3; ++i) {
    const KeygenKey key = keygen(i);
    std::ifstream in(key.file);
    std::string secret_line;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("AGE-SECRET-KEY-1")) secret_line = line;
    }
    // The secret line is found by its prefix and trimmed first; its derived recipient must equal
    // the text age-keygen printed, and parsing that text must give an equal Recipient.
    auto id = Identity::from_text(trim(secret_line));
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->recipient().as_str(), key.public_text);
    auto r = Recipient::parse(key.public_text);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, id->recipient());
  }
}

TEST_F(AgeInterop, OurCiphertextsOpenWithAgeAndAgeEncryption) {
  std::vector<KeygenKey> keys;
  for (int i = 0; i < 5; ++i) keys.push_back(keygen(i));
  // Keys beyond count stay unlisted, so at least one key is left out unless count is 5.
  for (std::size_t count : {1, 2, 5}) {
    std::vector<Recipient> recipients;
    for (std::size_t i = 0; i < count; ++i)
      recipients.push_back(*Recipient::parse(keys[i].public_text));
    // Covers the empty payload and a payload that spans two chunks.
    for (std::size_t size : {0, 65537}) {
      SCOPED_TRACE(std::to_string(count) + " recipients, " + std::to_string(size) + " bytes");
      const auto plain = random_bytes(size);
      auto cipher = encrypt(plain, recipients);
      ASSERT_TRUE(cipher.has_value());
      const fs::path file = dir_ / "ours.age", out = dir_ / "out";
      write_file(file, *cipher);
      // Tries the first and the last listed key; with one recipient, both are key 0.
      for (std::size_t who : {std::size_t{0}, count - 1}) {
        // age only creates its output file once it has something to write.
        fs::remove(out);
        // age writes to the named output file and reads the ciphertext from its path argument, so
        // no redirection is needed.
        ASSERT_EQ(
            run({"age", "-d", "-i", keys[who].file.string(), "-o", out.string(), file.string()}, {},
                {}),
            0);
        EXPECT_EQ(read_file(out), plain);
        fs::remove(out);
        // The Node helper reads the ciphertext on stdin and writes the plaintext to stdout, which
        // run redirects to out.
        ASSERT_EQ(run({"node", kNodeTool, "decrypt", keys[who].file.string()}, file, out), 0);
        EXPECT_EQ(read_file(out), plain);
      }
      // Someone left out cannot open it.
      if (count < keys.size()) {
        // keys.back() is the fifth key, which is listed only when count is 5; its output goes to
        // /dev/null.
        EXPECT_NE(run({"age", "-d", "-i", keys.back().file.string(), file.string()}, {}, {}), 0);
      }
    }
  }
}

TEST_F(AgeInterop, TheirCiphertextsOpenWithUs) {
  std::vector<Identity> ids;
  // The identities come from this library; the external tools only ever see their recipient
  // strings.
  for (int i = 0; i < 5; ++i) ids.push_back(Identity::generate());
  for (std::size_t count : {1, 2, 5}) {
    std::vector<std::string> age_cmd = {"age", "-e"};
    std::vector<std::string> node_cmd = {"node", kNodeTool, "encrypt"};
    for (std::size_t i = 0; i < count; ++i) {
      age_cmd.insert(age_cmd.end(), {"-r", ids[i].recipient().as_str()});
      node_cmd.push_back(ids[i].recipient().as_str());
    }
    for (std::size_t size : {0, 65537}) {
      SCOPED_TRACE(std::to_string(count) + " recipients, " + std::to_string(size) + " bytes");
      const auto plain = random_bytes(size);
      const fs::path in = dir_ / "plain", out = dir_ / "theirs.age";
      write_file(in, plain);
      // Both tools encrypt the same plaintext file into the same out path, so each pass reads that
      // tool's own fresh ciphertext.
      for (const auto* cmd : {&age_cmd, &node_cmd}) {
        ASSERT_EQ(run(*cmd, in, out), 0) << (*cmd)[0];
        const auto cipher = read_file(out);
        for (std::size_t i = 0; i < ids.size(); ++i) {
          DecryptHint hint;
          auto opened = decrypt(cipher, ids[i], &hint);
          // Identity i was listed exactly when i < count: with count 2, identities 0 and 1 must
          // open the file and 2 to 4 must fail.
          ASSERT_EQ(opened.has_value(), i < count) << (*cmd)[0] << ", identity " << i;
          if (opened) {
            EXPECT_EQ(std::vector<std::uint8_t>(opened->span().begin(), opened->span().end()),
                      plain);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace lockwell::core
