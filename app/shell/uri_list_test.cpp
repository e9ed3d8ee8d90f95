/*
 * Table-driven check that paths_from_uri_list keeps only local file paths, decoding percent
 * escapes and accepting LF or CRLF endings.
 */
#include "app/shell/uri_list.h"

#include <gtest/gtest.h>

namespace lockwell::shell {
namespace {

TEST(UriList, KeepsLocalFilePathsOnly) {
  const struct {
    const char* what;
    const char* list;
    std::vector<std::string> paths;
  } cases[] = {
      {"one file", "file:///home/ann/app/.env\r\n", {"/home/ann/app/.env"}},
      {"escapes decoded", "file:///tmp/my%20project/.env.local", {"/tmp/my project/.env.local"}},
      {"several, LF only, comment",
       "# from files\nfile:///a/.env\nfile:///b/x.env\n",
       {"/a/.env", "/b/x.env"}},
      {"localhost host", "file://localhost/etc/app.env", {"/etc/app.env"}},
      {"other host skipped", "file://server/share/.env\r\nfile:///ok", {"/ok"}},
      {"not a file URI", "https://example.com/.env\r\n/plain/path\r\n", {}},
      {"bad escape", "file:///a%2/b\r\nfile:///c", {"/c"}},
      {"empty", "", {}},
  };
  // Each case names itself in the failure message; the bad-escape and other-host cases also show
  // that one rejected line does not stop the lines after it.
  for (const auto& c : cases) {
    EXPECT_EQ(paths_from_uri_list(c.list), c.paths) << c.what;
  }
}

}  // namespace
}  // namespace lockwell::shell
