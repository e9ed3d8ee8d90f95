/*
 * Tests for the config module: where the configuration and cache directories come from, the relay
 * override, the tolerant but strictly typed parser, save and load round trips with their file
 * modes, refusal of special files, saving through symbolic links, and an atomic write abandoned
 * before its rename. Each test works under folder_.path() and changes the environment only through
 * scoped EnvVar objects, so every variable is back to its earlier value when the test ends.
 */
#include "app/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/config/atomic_file.h"
#include "tests/support/fifo_feeder.h"
#include "tests/support/temp_folder.h"

namespace lockwell::config {
namespace {

namespace fs = std::filesystem;

// Sets or unsets an environment variable for one test and restores it afterwards.
class EnvVar {
 public:
  // The old value is captured before anything changes; a null value means unset. name_ keeps the
  // pointer itself, so name must outlive the object, as the string literals used here do.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Objects for the same variable must be destroyed in reverse order. In
  // UnreadableFilesLoadAsNothing, home2 restores dir_ first, and then home restores the value from
  // before the test.
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty when the variable was unset; a variable set to "" is stored as "" and restored as set.
  std::optional<std::string> old_;
};

// Binary mode, so the comparisons see the exact bytes, the final line feed included.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream truncates any existing file and is closed when the statement ends, so the
// bytes are on disk before the next line runs.
void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

class ConfigTest : public ::testing::Test {
 protected:
  test::TempFolder folder_{"config"};
  // Initialised after folder_ because it is declared after it; swapping the two members would read
  // an unconstructed folder.
  const fs::path dir_ = folder_.path();
};

TEST_F(ConfigTest, DirectoryFollowsTheEnvironment) {
  fs::path home = dir_ / "home";
  {
    EnvVar lockwell_home("LOCKWELL_HOME", (dir_ / "state").c_str());
    EnvVar h("HOME", home.c_str());
    EXPECT_EQ(config_dir(), dir_ / "state");
    EXPECT_EQ(config_path(), dir_ / "state" / "config.json");
  }
  {
    EnvVar lockwell_home("LOCKWELL_HOME", nullptr);
    EnvVar h("HOME", home.c_str());
    EXPECT_EQ(config_dir(), home / ".lockwell");
  }
  {
    // Not valid Unicode: as if unset.
    EnvVar lockwell_home("LOCKWELL_HOME", "/tmp/\xff\xfe");
    EnvVar h("HOME", home.c_str());
    EXPECT_EQ(config_dir(), home / ".lockwell");
  }
  {
    EnvVar lockwell_home("LOCKWELL_HOME", nullptr);
    EnvVar h("HOME", nullptr);
    // With neither variable set, the path is relative and resolves against the working directory.
    EXPECT_EQ(config_dir(), fs::path(".lockwell"));
  }
}

TEST_F(ConfigTest, CacheDirectoryFollowsTheEnvironment) {
  const fs::path home = dir_ / "home";
  const fs::path cache = dir_ / "cache";
  struct Case {
    const char* xdg_cache_home;
    const char* home;
    std::optional<fs::path> expected;
  };
  // "relative/cache" and "" fail the leading '/' check and fall through to HOME. An empty HOME
  // fails the non-empty check, so there is no cache at all.
  const Case cases[] = {
      {cache.c_str(), home.c_str(), cache / "lockwell"},
      {cache.c_str(), nullptr, cache / "lockwell"},
      {"relative/cache", home.c_str(), home / ".cache" / "lockwell"},  // only absolute counts
      {"", home.c_str(), home / ".cache" / "lockwell"},
      {nullptr, home.c_str(), home / ".cache" / "lockwell"},
      {nullptr, "", std::nullopt},
      {nullptr, nullptr, std::nullopt},
  };
  // Both variables are restored at the end of each iteration, so the cases do not leak into one
  // another.
  for (const Case& c : cases) {
    EnvVar xdg("XDG_CACHE_HOME", c.xdg_cache_home);
    EnvVar h("HOME", c.home);
    EXPECT_EQ(cache_dir(), c.expected)
        << "XDG_CACHE_HOME=" << (c.xdg_cache_home ? c.xdg_cache_home : "(unset)")
        << " HOME=" << (c.home ? c.home : "(unset)");
  }
}

TEST_F(ConfigTest, DefaultRelayIsTheOverrideUnchanged) {
  {
    // Leading and trailing spaces survive because default_relay neither trims nor validates.
    EnvVar relay("LOCKWELL_RELAY", "  http://127.0.0.1:9/ ");
    EXPECT_EQ(default_relay(), "  http://127.0.0.1:9/ ");
  }
  {
    // An empty value is valid UTF-8, so it counts as set and wins over the hosted URL.
    EnvVar relay("LOCKWELL_RELAY", "");
    EXPECT_EQ(default_relay(), "");
  }
  {
    EnvVar relay("LOCKWELL_RELAY", nullptr);
    // The hosted URL is fixed at build time; only its shape is checked.
    std::string hosted = default_relay();
    EXPECT_TRUE(hosted.starts_with("https://")) << hosted;
    EXPECT_FALSE(hosted.ends_with("/"));
  }
}

TEST_F(ConfigTest, ParsesTolerantlyButWithStrictTypes) {
  EnvVar relay("LOCKWELL_RELAY", "http://default");
  const Config minimal{"p1", "a@b.c", "http://default", std::nullopt, std::nullopt, std::nullopt};
  const Config full{"p1", "a@b.c", "http://r", "age1x", "tok", "https://m"};
  struct Case {
    const char* text;
    std::optional<Config> expected;
  };
  const Case cases[] = {
      {R"({"person_id":"p1","email":"a@b.c"})", minimal},
      {R"({"email":"a@b.c","person_id":"p1","public_key":null,"token":null,"update_manifest":null})",
       minimal},
      {R"({"person_id":"p1","email":"a@b.c","relay_url":"http://r","public_key":"age1x",
          "token":"tok","update_manifest":"https://m","extra":[1,{}]})",
       full},
      {R"(["p1","a@b.c","http://r","age1x","tok","https://m"])", full},
      {R"(["p1","a@b.c"])", minimal},
      {R"(["p1","a@b.c","http://r","age1x","tok","https://m",7])", std::nullopt},
      {R"(["p1"])", std::nullopt},
      {R"({"person_id":"p1","email":"a@b.c","relay_url":null})", std::nullopt},
      {R"({"person_id":"p1","email":"a@b.c","relay_url":5})", std::nullopt},
      {R"({"person_id":"p1","email":"a@b.c","public_key":5})", std::nullopt},
      {R"({"person_id":"p1","email":"a@b.c","token":false})", std::nullopt},
      {R"({"person_id":"p1","email":"a@b.c","update_manifest":{}})", std::nullopt},
      {R"({"person_id":"p1"})", std::nullopt},
      {R"({"person_id":null,"email":"a@b.c"})", std::nullopt},
      {R"({"person_id":7,"email":"a@b.c"})", std::nullopt},
      {"\"p1\"", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"{\"person_id\":\"p1\",", std::nullopt},
      {"{\"person_id\":\"p\xff\",\"email\":\"a@b.c\"}", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse(c.text), c.expected) << c.text;
  }
}

// LOCKWELL_HOME names two missing levels; save creates both before writing.
TEST_F(ConfigTest, SaveWritesTheExactTextPrivatelyAndLoadReadsItBack) {
  EnvVar home("LOCKWELL_HOME", (dir_ / "a" / "b").c_str());
  const Config config{"p-1",     "ü@example.com", "http://127.0.0.1:8080",
                      "age1abc", std::nullopt,    std::nullopt};
  ASSERT_TRUE(save(config).has_value());
  EXPECT_EQ(read_file(dir_ / "a" / "b" / "config.json"),
            "{\n"
            "  \"person_id\": \"p-1\",\n"
            "  \"email\": \"ü@example.com\",\n"
            "  \"relay_url\": \"http://127.0.0.1:8080\",\n"
            "  \"public_key\": \"age1abc\",\n"
            "  \"token\": null,\n"
            "  \"update_manifest\": null\n"
            "}\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "a" / "b" / "config.json").c_str(), &st), 0);
  // The bits come from mkostemp's temporary file, which the rename puts in place.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(load(), config);
  // Nothing but config.json is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "a" / "b"), fs::directory_iterator{}), 1);
}

// The 0644 file is not rewritten in place; a new 0600 file replaces it. Member "x" is dropped
// because to_text writes only the six members, while the legacy token is kept.
TEST_F(ConfigTest, ResavingDropsExtraMembersAndTightensAnOpenFile) {
  EnvVar home("LOCKWELL_HOME", dir_.c_str());
  fs::path file = dir_ / "config.json";
  write_file(file, R"({"person_id":"p","email":"e","relay_url":"r","token":"legacy","x":1})");
  ::chmod(file.c_str(), 0644);
  auto config = load();
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->token, "legacy");
  ASSERT_TRUE(save(*config).has_value());
  EXPECT_EQ(read_file(file), to_text(*config));
  EXPECT_EQ(read_file(file).find("\"x\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

// Both variables unset make config_dir the relative ".lockwell", so the working directory decides
// where the file lands.
TEST_F(ConfigTest, WithoutAnyHomeTheFileIsInTheWorkingDirectory) {
  EnvVar lockwell_home("LOCKWELL_HOME", nullptr);
  EnvVar home("HOME", nullptr);
  fs::path old = fs::current_path();
  fs::current_path(dir_);
  const Config config{"p", "e", "r", std::nullopt, std::nullopt, std::nullopt};
  auto saved = save(config);
  auto loaded = load();
  // Restored before any ASSERT can return early, so a failure here cannot leave later tests in
  // dir_.
  fs::current_path(old);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_TRUE(fs::exists(dir_ / ".lockwell" / "config.json"));
  EXPECT_EQ(loaded, config);
}

TEST_F(ConfigTest, UnreadableFilesLoadAsNothing) {
  EnvVar home("LOCKWELL_HOME", dir_.c_str());
  EXPECT_EQ(load(), std::nullopt);  // missing
  write_file(dir_ / "config.json", "not json");
  EXPECT_EQ(load(), std::nullopt);
  // The parser rejects text after the JSON value, so a valid object followed by a word is still
  // nothing.
  write_file(dir_ / "config.json", R"({"person_id":"p","email":"e"} trailing)");
  EXPECT_EQ(load(), std::nullopt);
  // A directory named config.json passes stat but not the S_ISREG check.
  fs::create_directories(dir_ / "other" / "config.json");
  EnvVar home2("LOCKWELL_HOME", (dir_ / "other").c_str());
  EXPECT_EQ(load(), std::nullopt);  // a directory, not a file
}

TEST_F(ConfigTest, SpecialFilesAreRefusedWithoutWaitingForThem) {
  EnvVar home("LOCKWELL_HOME", dir_.c_str());
  const Config config{"p", "e", "r", std::nullopt, std::nullopt, std::nullopt};
  {
    // A FIFO that would hand a valid record to a reader that opened it like a file.
    test::FifoFeeder fifo(dir_ / "config.json", to_text(config));
    // stat reports a FIFO, so load returns before any open and never waits for the feeder's
    // writer.
    EXPECT_EQ(load(), std::nullopt);
  }
  // A link to a character device is not a configuration either; a link to a file is.
  fs::create_symlink("/dev/zero", dir_ / "config.json");
  // stat follows the link to a character device, which is not a regular file; the link to
  // real.json below resolves relative to dir_ and loads.
  EXPECT_EQ(load(), std::nullopt);
  fs::remove(dir_ / "config.json");
  write_file(dir_ / "real.json", to_text(config));
  fs::create_symlink("real.json", dir_ / "config.json");
  EXPECT_EQ(load(), config);
}

TEST_F(ConfigTest, SavingThroughASymbolicLinkReplacesItsTargetAndKeepsTheLink) {
  EnvVar home("LOCKWELL_HOME", (dir_ / "home").c_str());
  const Config config{"p", "e", "r", "age1new", std::nullopt, std::nullopt};
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // link (under dir_) -> its text
    std::string target;                                      // the file written, under dir_
    bool target_exists = true;
  };
  const std::vector<Case> cases = {
      {"relative", {{"home/config.json", "../dotfiles/config.json"}}, "dotfiles/config.json"},
      {"absolute",
       {{"home/config.json", (dir_ / "dotfiles/config.json").string()}},
       "dotfiles/config.json"},
      {"chain",
       {{"home/config.json", "../links/step.json"}, {"links/step.json", "../dotfiles/c.json"}},
       "dotfiles/c.json"},
      {"dangling", {{"home/config.json", "../dotfiles/new.json"}}, "dotfiles/new.json", false},
  };
  for (const Case& c : cases) {
    // Recreated on every pass because the end of the loop removes all three folders.
    for (const char* folder : {"home", "dotfiles", "links"}) fs::create_directories(dir_ / folder);
    if (c.target_exists) write_file(dir_ / c.target, "{\"person_id\":\"old\",\"email\":\"e\"}");
    for (const auto& [link, text] : c.links) fs::create_symlink(text, dir_ / link);

    auto saved = save(config);
    ASSERT_TRUE(saved.has_value()) << c.what << ": " << saved.error();
    for (const auto& [link, text] : c.links) {
      EXPECT_TRUE(fs::is_symlink(dir_ / link)) << c.what << ": " << link;
      EXPECT_EQ(fs::read_symlink(dir_ / link), text) << c.what;
    }
    EXPECT_EQ(read_file(dir_ / c.target), to_text(config)) << c.what;
    EXPECT_EQ(load(), config) << c.what;
    // No temporary file left behind anywhere.
    std::size_t entries = 0;
    // Links count as non-directory entries, since they name files or nothing, so the expected
    // total is each link plus the one target. A leftover temporary file would raise the count.
    for (const auto& e : fs::recursive_directory_iterator(dir_)) entries += !e.is_directory();
    EXPECT_EQ(entries, c.links.size() + 1) << c.what;
    for (const char* folder : {"home", "dotfiles", "links"}) fs::remove_all(dir_ / folder);
  }

  // A loop of links is the system's error, and nothing is written.
  fs::create_directories(dir_ / "home");
  // A link to itself resolves to the same path on every step, so final_target exhausts its 40
  // links and returns ELOOP before creating any temporary file.
  fs::create_symlink("config.json", dir_ / "home" / "config.json");
  auto looped = save(config);
  ASSERT_FALSE(looped.has_value());
  EXPECT_EQ(looped.error(), os_error_text(ELOOP));
  EXPECT_TRUE(fs::is_symlink(dir_ / "home" / "config.json"));
}

// "file" is a regular file, so create_directories cannot make file/sub; save reports the system's
// error text and leaves "file" unchanged.
TEST_F(ConfigTest, SaveFailsWhenTheDirectoryCannotBeMade) {
  write_file(dir_ / "file", "x");
  EnvVar home("LOCKWELL_HOME", (dir_ / "file" / "sub").c_str());
  auto saved = save(Config{"p", "e", "r", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().find("os error"), std::string::npos) << saved.error();
  EXPECT_EQ(read_file(dir_ / "file"), "x");
}

TEST_F(ConfigTest, AnInterruptedWriteLeavesTheOldFileIntact) {
  fs::path file = dir_ / "config.json";
  write_file(file, "old content\n");
  auto result = write_atomically(file, "new content\n", [&] {
    // The new bytes are complete on disk, but the old file is still the one in place.
    EXPECT_EQ(read_file(file), "old content\n");
    // Returning false takes the abandon branch, which unlinks the temporary file, so only
    // config.json stays in dir_.
    return false;
  });
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(read_file(file), "old content\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);

  // The same call without a hook completes the rename and replaces the content.
  ASSERT_TRUE(write_atomically(file, "new content\n").has_value());
  EXPECT_EQ(read_file(file), "new content\n");
}

}  // namespace
}  // namespace lockwell::config
