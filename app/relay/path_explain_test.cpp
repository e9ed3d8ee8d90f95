/*
 * Table tests for path encoding and for the fixed error explanations.
 */
#include <gtest/gtest.h>

#include "app/relay/explain.h"
#include "app/relay/path.h"

namespace lockwell::relay_client {
namespace {

// The cases cover empty input, all unreserved characters, space, "/", "+" and "@", "%", the query
// delimiters, a two-byte UTF-8 letter and control bytes.
TEST(EncodePathValue, Table) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"DB URL", "DB%20URL"},
      {"a/b", "a%2Fb"},
      {"Ann+Test@Example.COM", "Ann%2BTest%40Example.COM"},
      {"100%", "100%25"},
      {"?#&=", "%3F%23%26%3D"},
      {"\xc3\xa9", "%C3%A9"},  // é, byte by byte over UTF-8
      {"\x7f\x01", "%7F%01"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_path_value(c.in), c.out) << c.in;
}

// The cases show the match is exact: a changed letter case, a trailing space, an unknown code and
// the empty code all fall through to the message.
TEST(Explain, FixedSentencesForFourCodesOnly) {
  const struct {
    const char* code;
    const char* text;
  } cases[] = {
      {"owner_only", "Only the project owner can change who is on a project."},
      {"unauthorized",
       "This relay doesn't recognise your account.\n\nIt was probably restarted with empty "
       "storage. Your key is still safe in your Keychain, but you'll need to register again."},
      {"version_conflict",
       "Someone else changed this project while you were re-encrypting. Nothing was changed - "
       "try again."},
      {"incomplete_reencryption",
       "The relay rejected an incomplete re-encryption, so nothing was changed. This is a bug - "
       "please report it."},
      {"Owner_Only", "relay says v1 != v2"},
      {"unauthorized ", "relay says v1 != v2"},
      {"unreachable", "relay says v1 != v2"},
      {"", "relay says v1 != v2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(explain(RelayError{c.code, "relay says v1 != v2", {{"error", c.code}}}), c.text)
        << c.code;
  }
  // The fixed sentence ignores the message entirely.
  EXPECT_EQ(explain(RelayError::make("unauthorized", "")),
            explain(RelayError::make("unauthorized", "x")));
  // An unlisted code passes its message through unchanged, so the unreachable text reaches the
  // user as built.
  EXPECT_EQ(explain(RelayError::make("unreachable", unreachable_message("http://h:1"))),
            "Can't reach the relay at http://h:1.\n\nStart it with:  lockwell-relay");
}

}  // namespace
}  // namespace lockwell::relay_client
