/*
 * Tests the file store through Keychain in a temporary folder. Storing, overwriting, loading and
 * deleting must leave one 0600 file per item. Loads must refuse files with any group or other bit,
 * symbolic links and FIFOs. Refusal messages must name the chmod command and never contain the
 * secret.
 */
#include "core/keychain/file_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/keychain/keychain.h"
#include "tests/support/temp_folder.h"

namespace lockwell::core {
namespace {

namespace fs = std::filesystem;

class FileStoreTest : public ::testing::Test {
 protected:
  static unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    // Uses lstat, so an entry's own mode is read rather than a link target's.
    return st.st_mode & 0777;
  }

  test::TempFolder temp_{"keys"};
  const fs::path folder_ = temp_.path();
  FileSecretStore store() { return FileSecretStore(folder_); }
};

TEST_F(FileStoreTest, KeepsOnePrivateFilePerItemThroughTheKeychainLifeCycle) {
  FileSecretStore files = store();
  Keychain keychain(files);
  const Identity first = Identity::generate();
  const Identity second = Identity::generate();
  ASSERT_TRUE(keychain.store("person/1", first).has_value());
  // The second store gets a duplicate from add and goes through update, so the folder ends with
  // two files: identity and token.
  ASSERT_TRUE(keychain.store("person/1", second).has_value());  // overwrite, not a second item
  ASSERT_TRUE(keychain.store_token("person/1", "token-text").has_value());

  // The account goes into the name as hex, so "/" cannot leave the folder.
  EXPECT_EQ(files.path_of(kIdentityService, "person/1").parent_path(), folder_);
  std::size_t files_seen = 0;
  for (const auto& entry : fs::directory_iterator(folder_)) {
    ++files_seen;
    EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
  }
  EXPECT_EQ(files_seen, 2u);

  auto loaded = keychain.load("person/1");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->recipient().as_str(), second.recipient().as_str());
  EXPECT_EQ(keychain.load_token("person/1")->view(), "token-text");

  ASSERT_TRUE(keychain.delete_identity("person/1").has_value());
  EXPECT_EQ(keychain.load("person/1").error().message(),
            "keychain: The specified item could not be found in the keychain.");
  // Deleting twice gives the same not-found sentence as loading, because remove maps ENOENT to
  // kStatusItemNotFound.
  EXPECT_EQ(keychain.delete_identity("person/1").error().message(),
            "keychain: The specified item could not be found in the keychain.");
}

TEST_F(FileStoreTest, RefusesFilesOthersCouldReadOrThatAreNotPlainFiles) {
  FileSecretStore files = store();
  Keychain keychain(files);
  ASSERT_TRUE(keychain.store_token("p", "secret-token").has_value());
  const fs::path path = files.path_of(kTokenService, "p");

  struct Case {
    unsigned mode;
    bool refused;
  };
  // 0400 passes because only owner bits are set; every mode with a group or other bit, read or
  // write, is refused.
  for (const Case c : {Case{0600, false}, Case{0400, false}, Case{0640, true}, Case{0604, true},
                       Case{0620, true}, Case{0602, true}, Case{0660, true}, Case{0644, true}}) {
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto token = keychain.load_token("p");
    EXPECT_EQ(!token.has_value(), c.refused) << std::oct << c.mode;
    if (c.refused) {
      EXPECT_NE(token.error().message().find("chmod 600 " + path.string()), std::string::npos)
          << token.error().message();
      // The refusal comes before any read, so the token text cannot reach the message.
      EXPECT_EQ(token.error().message().find("secret-token"), std::string::npos);
    }
  }

  // A symbolic link to a private file, and a FIFO, are refused without being followed or
  // blocking the read.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  const fs::path real = folder_ / "elsewhere";
  fs::rename(path, real);
  fs::create_symlink(real, path);
  // O_NOFOLLOW makes open fail with ELOOP on the link, even though its target is a private file.
  EXPECT_FALSE(keychain.load_token("p").has_value());
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // O_NONBLOCK lets open return at once with no writer; fstat then shows a FIFO, and unsafe
  // refuses it.
  auto fifo = keychain.load_token("p");
  ASSERT_FALSE(fifo.has_value());
  EXPECT_NE(fifo.error().message().find("not a regular file"), std::string::npos);
}

}  // namespace
}  // namespace lockwell::core
