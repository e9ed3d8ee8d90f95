/*
 * Tests write_private on real files inside a temporary folder. New and existing files must end
 * with mode 600 and exactly the new text, while symbolic links, missing folders, directories and
 * FIFOs are refused. The three removal paths are reached by passing PrivateFileOps whose calls
 * fail or change nothing. A hard link to the file acts as a witness that none of the new text
 * reached it before removal.
 */
#include "app/files/private_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/temp_folder.h"

namespace lockwell::commands {
namespace {

namespace fs = std::filesystem;

class PrivateFileTest : public ::testing::Test {
 protected:
  // lstat reports a symbolic link's own bits rather than its target's; only the permission bits
  // are kept.
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Creates or overwrites the file, then sets its mode with chmod so the umask does not affect the
  // starting bits.
  static void write_plain(const fs::path& p, const std::string& text, mode_t mode) {
    std::ofstream(p, std::ios::binary) << text;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }

  // The folder must be built before dir_ reads its path, which holds because members are
  // initialized in declaration order.
  test::TempFolder folder_{"private"};
  const fs::path dir_ = folder_.path();
};

TEST_F(PrivateFileTest, NewFileIsCreatedPrivate) {
  const fs::path p = dir_ / "new.env";
  // The umask is restored right after the call, before any assertion, so a failing assertion
  // cannot leave umask 0 behind for later tests.
  const mode_t old_mask = ::umask(0);  // a permissive umask must not widen the bits
  const auto result = write_private(p.string(), "A=1\n");
  ::umask(old_mask);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(read(p), "A=1\n");
}

TEST_F(PrivateFileTest, ExistingReadableFileIsMadePrivateAndReplaced) {
  const fs::path p = dir_ / "old.env";
  // The old text is longer than the new one, so without truncation its tail would remain after
  // B=2.
  write_plain(p, "a much longer old content that must not survive\n", 0644);
  const auto result = write_private(p.string(), "B=2\n");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(read(p), "B=2\n");
}

TEST_F(PrivateFileTest, EmptyTextTruncatesToAnEmptyPrivateFile) {
  const fs::path p = dir_ / "old.env";
  write_plain(p, "OLD=1\n", 0666);
  ASSERT_TRUE(write_private(p.string(), "").has_value());
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(fs::file_size(p), 0u);
}

TEST_F(PrivateFileTest, SymbolicLinkAtThePathIsRefusedAndItsTargetUntouched) {
  const fs::path target = dir_ / "target";
  write_plain(target, "keep\n", 0644);
  const fs::path link = dir_ / "link.env";
  fs::create_symlink(target, link);
  // The link must remain a link, and its target must keep both its text and its 0644 bits, showing
  // the open was refused rather than followed.
  const auto result = write_private(link.string(), "SECRET=1\n");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "Could not write " + link.string() + ": it is a symbolic link, which is not followed");
  EXPECT_EQ(read(target), "keep\n");
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(PrivateFileTest, OpenFailuresCarryTheSystemText) {
  const fs::path missing_dir = dir_ / "nope" / "x.env";
  auto result = write_private(missing_dir.string(), "A=1\n");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "Could not write " + missing_dir.string() + ": No such file or directory");

  // Opening a directory for writing fails with the system's "Is a directory" text, and the
  // directory itself is left in place.
  result = write_private(dir_.string(), "A=1\n");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Could not write " + dir_.string() + ": Is a directory");
  EXPECT_TRUE(fs::is_directory(dir_));
}

// With O_NONBLOCK, opening a FIFO for writing with no reader fails at once instead of waiting, so
// only the message prefix is checked.
TEST_F(PrivateFileTest, FifoIsRefusedWithoutBlocking) {
  const fs::path p = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
  const auto result = write_private(p.string(), "A=1\n");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Could not write " + p.string() + ": "));
}

// Replacement calls for PrivateFileOps: two set errno as a real failure would, and ignore_chmod
// reports success while leaving the bits as they are.
int fail_chmod(int, mode_t) {
  errno = EPERM;
  return -1;
}
int ignore_chmod(int, mode_t) { return 0; }
int fail_stat(int, struct stat*) {
  errno = EIO;
  return -1;
}

struct RemovalCase {
  const char* what;
  PrivateFileOps ops;
  std::string message;  // {path} replaced below
};

TEST_F(PrivateFileTest, EveryFailedProofRemovesTheFileBeforeAnyValueIsWritten) {
  const std::vector<RemovalCase> cases = {
      {"chmod refused",
       {fail_chmod, ::fstat},
       "Could not make {path} private (Operation not permitted). It was removed rather than "
       "left readable by other users on this Mac."},
      {"metadata unreadable",
       {::fchmod, fail_stat},
       "Could not verify permissions on {path} (Input/output error); it was removed."},
      {"bits stay wrong",
       {ignore_chmod, ::fstat},
       "{path} ended up with mode 644 instead of 600, so it was removed. Your values were not "
       "left readable by other users."},
  };
  // Each pass recreates the file with 0644 and a fresh witness link. The path must be gone
  // afterwards, and the witness must still hold only OLD=1, showing removal came before truncation
  // or any write.
  for (const auto& c : cases) {
    const fs::path p = dir_ / "shared.env";
    write_plain(p, "OLD=1\n", 0644);
    // A second name for the same file shows what was written into it after the removal.
    const fs::path witness = dir_ / "witness";
    fs::remove(witness);
    fs::create_hard_link(p, witness);
    const auto result = write_private(p.string(), "SECRET=1\n", c.ops);
    ASSERT_FALSE(result.has_value()) << c.what;
    std::string want = c.message;
    // Replaces the single {path} placeholder; 6 is its length.
    want.replace(want.find("{path}"), 6, p.string());
    EXPECT_EQ(result.error(), want) << c.what;
    EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << c.what;
    EXPECT_EQ(read(witness), "OLD=1\n") << c.what;
  }
}

}  // namespace
}  // namespace lockwell::commands
