/*
 * Tests identities and recipients against age's text forms and the core error sentences. Generated
 * keys are round-tripped through text, and one known key pair must give a known text. Tables of
 * bad inputs are checked for both the Error value and its exact message. Recipient ordering is
 * checked by sorting generated keys, and every ErrorKind's message is pinned word for word.
 */
#include "core/identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "core/bech32.h"

namespace lockwell::core {
namespace {

// The key pair from the age specification's X25519 section.
constexpr std::string_view kSecret =
    "AGE-SECRET-KEY-1GFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPQ4EGAEX";
constexpr std::string_view kPublic =
    "age1zvkyg2lqzraa2lnjvqej32nkuu0ues2s82hzrye869xeexvn73equnujwj";

// Changes ASCII letters only; the cast to unsigned char keeps bytes above 127 from reaching
// std::toupper as negative values.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

TEST(Identity, GeneratedKeysHaveAgeTextForms) {
  const Identity id = Identity::generate();
  const SecretString secret = id.expose_secret();
  // 74 = 15 HRP characters, the separator '1', 52 data characters for 256 bits at 5 bits each, and
  // a 6-character checksum.
  EXPECT_EQ(secret.size(), 74u);
  EXPECT_TRUE(secret.view().starts_with("AGE-SECRET-KEY-1"));
  EXPECT_EQ(upper(secret.view()), secret.view());
  const std::string& text = id.recipient().as_str();
  // 62 = 3 for "age", 1 separator, 52 data characters and 6 checksum characters.
  EXPECT_EQ(text.size(), 62u);
  EXPECT_TRUE(text.starts_with("age1"));
  EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](char c) { return std::isupper(c); }));

  auto reparsed = Recipient::parse(text);
  ASSERT_TRUE(reparsed.has_value());
  EXPECT_EQ(*reparsed, id.recipient());
  auto restored = Identity::from_text(secret.view());
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(restored->recipient(), id.recipient());
  EXPECT_TRUE(
      std::equal(restored->secret().begin(), restored->secret().end(), id.secret().begin()));

  // Two generated keys differing shows that generate draws fresh random bytes on each call.
  EXPECT_NE(Identity::generate().recipient(), id.recipient());
}

TEST(Identity, KnownKeyGivesKnownRecipientAndText) {
  auto id = Identity::from_text(kSecret);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->recipient().as_str(), kPublic);
  EXPECT_EQ(id->expose_secret().view(), kSecret);
}

TEST(Identity, FromTextRejectsWhatIsNotASecretKey) {
  std::string bad_checksum(kSecret);
  // Swaps the last checksum character for another valid Bech32 character, so only the checksum
  // check can reject the text.
  bad_checksum.back() = bad_checksum.back() == 'X' ? 'Y' : 'X';
  const std::uint8_t short_key[31] = {};
  // Well-formed Bech32 with the secret-key HRP but only 31 bytes, so only the length check rejects
  // it.
  const std::string short_text = upper(bech32_encode("age-secret-key-", short_key));
  // from_text does not trim, so the leading-space case fails here even though Recipient::parse
  // would accept the same padding.
  const std::string cases[] = {
      "",
      std::string(kPublic),
      bad_checksum,
      short_text,
      " " + std::string(kSecret),
      std::string(kSecret.substr(0, 20)) + "x" + std::string(kSecret.substr(21)),  // mixed case
  };
  for (const std::string& text : cases) {
    auto r = Identity::from_text(text);
    ASSERT_FALSE(r.has_value()) << text;
    // Every case yields the same detail-less error, so a caller cannot tell which check failed.
    EXPECT_EQ(r.error(), Error(ErrorKind::kInvalidIdentity));
    EXPECT_EQ(r.error().message(), "invalid age identity (private key)");
  }
}

TEST(Recipient, ParseTrimsAndCanonicalises) {
  // Each case must come out as exactly kPublic: ASCII and Unicode white space around it is
  // trimmed, and the all-upper-case form is re-encoded in lower case.
  const std::string cases[] = {
      std::string(kPublic),
      " " + std::string(kPublic) + " ",
      std::string(kPublic) + "\n",
      "\t\r\n\v\f" + std::string(kPublic) + "\r\n",
      "\xc2\xa0" + std::string(kPublic) + "\xe3\x80\x80",  // U+00A0, U+3000
      upper(kPublic),
  };
  for (const std::string& text : cases) {
    auto r = Recipient::parse(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().message();
    EXPECT_EQ(r->as_str(), kPublic);
  }
}

TEST(Recipient, ParseGivesAgeReasons) {
  std::string bad_checksum(kPublic);
  // As with the secret key, a changed checksum character must fail only as "invalid Bech32
  // encoding".
  bad_checksum.back() = bad_checksum.back() == 'j' ? 'k' : 'j';
  const std::uint8_t short_key[31] = {};
  const std::uint8_t long_key[33] = {};
  struct Case {
    std::string in;
    std::string_view reason;
  };
  // The reasons follow parse's order of checks. A space inside the text or mixed case ("Age1")
  // fails decoding. A valid encoding under another HRP, including the secret key, fails the HRP
  // check. 31 or 33 zero bytes under "age" fail only the length check.
  const Case cases[] = {
      {"", "invalid Bech32 encoding"},
      {"   \n", "invalid Bech32 encoding"},
      {bad_checksum, "invalid Bech32 encoding"},
      {"age1 " + std::string(kPublic.substr(4)), "invalid Bech32 encoding"},
      {"Age1" + std::string(kPublic.substr(4)), "invalid Bech32 encoding"},
      {std::string(kSecret), "incorrect HRP"},
      {bech32_encode("age1pq", std::vector<std::uint8_t>(32)), "incorrect HRP"},
      {bech32_encode("age", short_key), "incorrect pubkey length"},
      {bech32_encode("age", long_key), "incorrect pubkey length"},
  };
  for (const Case& c : cases) {
    auto r = Recipient::parse(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error(), Error(ErrorKind::kInvalidRecipient, std::string(c.reason))) << c.in;
    EXPECT_EQ(r.error().message(), "invalid age recipient (public key): " + std::string(c.reason));
  }
}

TEST(Recipient, OrdersByText) {
  std::vector<Recipient> recipients;
  // Eight random recipients: strictly increasing text after sorting shows that operator<=> orders
  // by text.
  for (int i = 0; i < 8; ++i) recipients.push_back(Identity::generate().recipient());
  std::sort(recipients.begin(), recipients.end());
  for (std::size_t i = 1; i < recipients.size(); ++i) {
    EXPECT_LT(recipients[i - 1].as_str(), recipients[i].as_str());
    EXPECT_LT(recipients[i - 1], recipients[i]);
  }
}

TEST(Error, MessagesAreVerbatim) {
  struct Case {
    Error error;
    std::string_view message;
  };
  const Case cases[] = {
      {Error(ErrorKind::kInvalidRecipient, "incorrect HRP"),
       "invalid age recipient (public key): incorrect HRP"},
      {Error(ErrorKind::kInvalidIdentity), "invalid age identity (private key)"},
      {Error(ErrorKind::kEncrypt, "disk full"), "encryption failed: disk full"},
      {Error(ErrorKind::kDecrypt),
       "decryption failed: this value is not encrypted to your key, or is corrupt"},
      {Error(ErrorKind::kNoRecipients),
       "no recipients supplied; refusing to encrypt to an empty recipient set"},
      {Error(ErrorKind::kKeychain, "locked"), "keychain: locked"},
      {Error(ErrorKind::kBase64, "bad padding at offset 2"),
       "value is not valid base64: bad padding at offset 2"},
  };
  // Messages are compared in full, so any change to Error::message wording must be matched in this
  // table.
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

}  // namespace
}  // namespace lockwell::core
