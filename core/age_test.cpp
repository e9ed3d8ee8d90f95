/*
 * Unit tests for the age encryption API. They cover round trips over chunk boundaries and
 * recipient counts, the base64 text forms, error kinds and messages, tamper and truncation
 * detection, decrypt hints and header parsing limits. HandMadeFile builds files by hand from a
 * known file key, using header_mac and seal_payload, so it can produce stanzas the encryptor never
 * writes. Many failures are compared by equality with kDecryptError, so damaged input must give
 * exactly the generic decryption error.
 */
#include "core/age.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/age_format.h"
#include "core/base64.h"

namespace lockwell::core {
namespace {

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  if (n != 0) randombytes_buf(v.data(), n);
  return v;
}

std::vector<std::uint8_t> to_vector(const SecretBytes& s) {
  return {s.span().begin(), s.span().end()};
}

std::vector<Identity> make_identities(std::size_t n) {
  std::vector<Identity> ids;
  for (std::size_t i = 0; i < n; ++i) ids.push_back(Identity::generate());
  return ids;
}

std::vector<Recipient> recipients_of(const std::vector<Identity>& ids) {
  std::vector<Recipient> out;
  for (const Identity& id : ids) out.push_back(id.recipient());
  return out;
}

// Failures are compared with this value by equality, so tampered input must produce an Error equal
// to one of kind kDecrypt, not a parse or base64 error.
const Error kDecryptError(ErrorKind::kDecrypt);

// The error of a decryption that should have failed (a marker when it did not).
Error failure_of(const Result<SecretBytes>& r) {
  // The kEncrypt marker never equals kDecryptError, so an unexpected success fails the comparison
  // instead of reading a missing error.
  return r.has_value() ? Error(ErrorKind::kEncrypt, "unexpected success") : r.error();
}

TEST(Age, RoundTripsAcrossChunkBoundariesAndRecipientCounts) {
  // The sizes sit on both sides of the 65536-byte chunk boundary: 0 is one empty chunk, 65536 is
  // one full chunk, and 65537 is two chunks.
  const std::size_t sizes[] = {0, 1, 64, 65535, 65536, 65537, 2 * 65536, 200000};
  const std::size_t counts[] = {1, 2, 5};
  for (std::size_t count : counts) {
    const auto ids = make_identities(count);
    const auto recipients = recipients_of(ids);
    for (std::size_t size : sizes) {
      const auto plain = random_bytes(size);
      auto cipher = encrypt(plain, recipients);
      ASSERT_TRUE(cipher.has_value());
      auto header = parse_header(*cipher);
      ASSERT_TRUE(header.has_value()) << header.error();
      EXPECT_EQ(header->x25519_count(), count);
      // Example: 200000 gives (200000 + 65535) / 65536 = 4 chunks; 0 is special-cased to one empty
      // final chunk.
      const std::size_t chunks = size == 0 ? 1 : (size + 65535) / 65536;
      // A 16-byte payload nonce precedes the chunks, and each chunk adds a 16-byte tag, so 200000
      // bytes take header + 16 + 200000 + 64.
      EXPECT_EQ(cipher->size(), header->header_size + 16 + size + 16 * chunks);
      // Every listed identity must open the file, not just the first.
      for (const Identity& id : ids) {
        auto opened = decrypt(*cipher, id);
        ASSERT_TRUE(opened.has_value()) << "size " << size << ", recipients " << count;
        EXPECT_EQ(to_vector(*opened), plain);
      }
    }
  }
}

TEST(Age, EncryptFailures) {
  const std::uint8_t plain[] = {'x'};
  // Both entry points refuse an empty recipient list, and the message below is fixed.
  auto none = encrypt(plain, std::span<const Recipient>());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(),
            "no recipients supplied; refusing to encrypt to an empty recipient set");
  EXPECT_FALSE(encrypt_to_b64(plain, std::span<const Recipient>()).has_value());

  // A public key of small order would give every stanza the all-zero shared secret.
  const Recipient good = Identity::generate().recipient();
  const Recipient low_order = Recipient::from_bytes({});
  const Recipient both[] = {good, low_order};
  // The usable recipient listed first does not rescue the call: one refused recipient fails the
  // whole encryption, and the message names it by its text form.
  auto r = encrypt(plain, both);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::kEncrypt);
  EXPECT_EQ(r.error().message(), "encryption failed: the recipient " + low_order.as_str() +
                                     " is not a usable X25519 public key");
}

TEST(Age, RecipientCountIsBoundedByWhatDecryptionReads) {
  const std::uint8_t plain[] = {'x'};
  const Identity id = Identity::generate();
  // kMaxStanzas copies of one recipient give exactly that many stanzas, the most scan_header
  // accepts, so the file must still open.
  const std::vector<Recipient> most(age::kMaxStanzas, id.recipient());
  auto fits = encrypt(plain, most);
  ASSERT_TRUE(fits.has_value()) << fits.error().message();
  auto opened = decrypt(*fits, id);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(to_vector(*opened), std::vector<std::uint8_t>{'x'});

  for (std::size_t count : {age::kMaxStanzas + 1, age::kMaxStanzas + 2}) {
    const std::vector<Recipient> too_many(count, id.recipient());
    auto refused = encrypt_to_b64(plain, too_many);
    ASSERT_FALSE(refused.has_value()) << count;
    EXPECT_EQ(refused.error().kind(), ErrorKind::kEncrypt);
    // The expected message hard-codes 1024, so it must change along with kMaxStanzas.
    EXPECT_EQ(refused.error().message(),
              "encryption failed: a value can be encrypted to at most 1024 recipients, not " +
                  std::to_string(count));
  }
}

TEST(Age, EmptyValueIsOneEmptyFinalChunk) {
  const Identity id = Identity::generate();
  const Recipient r[] = {id.recipient()};
  auto text = encrypt_to_b64({}, r);
  ASSERT_TRUE(text.has_value());
  auto bytes = base64_decode(*text);
  ASSERT_TRUE(bytes.has_value());
  auto header = parse_header(*bytes);
  ASSERT_TRUE(header.has_value());
  ASSERT_EQ(header->stanzas.size(), 1u);
  EXPECT_EQ(header->stanzas[0].type, "X25519");
  ASSERT_EQ(header->stanzas[0].args.size(), 1u);
  // The 16-byte file key sealed with a 16-byte tag makes 32 bytes, as x25519_stanza below builds
  // it; the single argument is the ephemeral share.
  EXPECT_EQ(header->stanzas[0].body.size(), 32u);
  // Even an empty value carries the 16-byte nonce and one tag for its empty final chunk.
  EXPECT_EQ(bytes->size(), header->header_size + 16 + 16);
  auto opened = decrypt_from_b64(*text, id);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
}

TEST(Age, CiphertextTextForms) {
  const Identity id = Identity::generate();
  const Recipient r[] = {id.recipient()};
  const std::string plain = "postgres://user:pw@db/app";
  auto text = encrypt_to_b64(
      std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()), r);
  ASSERT_TRUE(text.has_value());
  // The text is padded standard base64 with no whitespace, so its length is a multiple of 4.
  EXPECT_EQ(text->find_first_of("\r\n "), std::string::npos);
  EXPECT_EQ(text->size() % 4, 0u);

  // Surrounding spaces, a trailing line feed or CRLF, and a leading two-byte non-ASCII prefix must
  // all be accepted.
  for (const std::string& ok : {*text, *text + "\n", "  " + *text + " \r\n", "\xc2\xa0" + *text}) {
    auto opened = decrypt_from_b64(ok, id);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->view(), plain);
  }

  std::string broken = *text;
  // Whitespace inside the text is not tolerated, so a line feed at offset 40 makes it invalid.
  broken.insert(40, "\n");
  std::string unpadded = *text;
  while (unpadded.back() == '=') unpadded.pop_back();
  // Unpadded text is refused too; when there was no padding to strip, dropping one symbol breaks
  // the multiple-of-4 length.
  if (unpadded.size() == text->size()) unpadded.pop_back();  // no padding to remove: cut a symbol
  // All three must fail as kBase64 errors, which are kept distinct from decryption failures.
  for (const std::string& bad : {broken, unpadded, std::string("not base64!")}) {
    auto r2 = decrypt_from_b64(bad, id);
    ASSERT_FALSE(r2.has_value());
    EXPECT_EQ(r2.error().kind(), ErrorKind::kBase64);
    EXPECT_TRUE(r2.error().message().starts_with("value is not valid base64: "))
        << r2.error().message();
  }
  // Valid base64 of something that is not an age file is a decryption failure.
  auto r3 = decrypt_from_b64("aGVsbG8=", id);
  ASSERT_FALSE(r3.has_value());
  EXPECT_EQ(r3.error(), kDecryptError);
}

TEST(Age, OnlyListedIdentitiesDecrypt) {
  const auto ids = make_identities(3);
  const Recipient two[] = {ids[0].recipient(), ids[1].recipient()};
  const auto plain = random_bytes(100);
  auto cipher = encrypt(plain, two);
  ASSERT_TRUE(cipher.has_value());
  EXPECT_EQ(to_vector(*decrypt(*cipher, ids[0])), plain);
  EXPECT_EQ(to_vector(*decrypt(*cipher, ids[1])), plain);
  auto third = decrypt(*cipher, ids[2]);
  ASSERT_FALSE(third.has_value());
  // An unlisted identity gets a generic message that does not say whether the file is damaged or
  // simply not addressed to it.
  EXPECT_EQ(third.error().message(),
            "decryption failed: this value is not encrypted to your key, or is corrupt");
}

TEST(Age, EveryChangedTruncatedOrExtendedByteFails) {
  const Identity id = Identity::generate();
  const Recipient r[] = {id.recipient()};
  const auto plain = random_bytes(40);
  auto cipher = encrypt(plain, r);
  ASSERT_TRUE(cipher.has_value());
  // Flipping the low bit of each byte in turn covers the version line, stanza, MAC line and
  // payload, and every position must yield exactly kDecryptError.
  for (std::size_t i = 0; i < cipher->size(); ++i) {
    auto changed = *cipher;
    changed[i] ^= 0x01;
    EXPECT_EQ(failure_of(decrypt(changed, id)), kDecryptError) << "byte " << i;
  }
  // Every proper prefix, including the empty one, must fail; any error kind is accepted here.
  for (std::size_t n = 0; n < cipher->size(); ++n) {
    std::vector<std::uint8_t> cut(cipher->begin(), cipher->begin() + static_cast<long>(n));
    EXPECT_FALSE(decrypt(cut, id).has_value()) << "cut at " << n;
  }
  auto longer = *cipher;
  // One extra zero byte turns the single 56-byte sealed chunk (40 plaintext plus a 16-byte tag)
  // into 57 bytes, which fails authentication.
  longer.push_back(0);
  EXPECT_FALSE(decrypt(longer, id).has_value());
}

TEST(Age, SamePlaintextTwiceGivesDifferentCiphertexts) {
  const Identity id = Identity::generate();
  const Recipient r[] = {id.recipient()};
  const std::uint8_t plain[] = {'s', 'a', 'm', 'e'};
  auto a = encrypt_to_b64(plain, r);
  auto b = encrypt_to_b64(plain, r);
  ASSERT_TRUE(a && b);
  // Encryption is randomized, so the two texts differ, yet both open to the same value.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(decrypt_from_b64(*a, id)->view(), "same");
  EXPECT_EQ(decrypt_from_b64(*b, id)->view(), "same");
}

TEST(Age, HintIsTriedFirstAndUpdatedButNeverChangesTheResult) {
  const auto ids = make_identities(5);
  const auto recipients = recipients_of(ids);
  const auto plain = random_bytes(10);
  auto cipher = encrypt(plain, recipients);
  ASSERT_TRUE(cipher.has_value());
  const Identity outsider = Identity::generate();
  for (std::size_t who = 0; who < ids.size(); ++who) {
    // Start points include the right stanza, the last one, and 99, which lies past the end and
    // must be tolerated.
    for (std::size_t start : {std::size_t{0}, who, std::size_t{4}, std::size_t{99}}) {
      DecryptHint hint{start};
      auto opened = decrypt(*cipher, ids[who], &hint);
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(to_vector(*opened), plain);
      // The stanzas follow recipient order, so on success the hint holds the index of the stanza
      // that opened, here who.
      EXPECT_EQ(hint.stanza, who);
      DecryptHint kept{start};
      EXPECT_FALSE(decrypt(*cipher, outsider, &kept).has_value());
      EXPECT_EQ(kept.stanza, start);  // a failure leaves the hint alone
    }
  }
}

// Files built by hand around a known file key, to reach headers our encryptor never writes.
class HandMadeFile : public testing::Test {
 protected:
  // Each test gets a fresh random 16-byte file key; x25519_stanza wraps it, and file() uses it for
  // both the MAC and the payload.
  HandMadeFile() { randombytes_buf(file_key_, sizeof file_key_); }

  // A correct X25519 stanza for recipient, or one with the given share in place of a fresh
  // ephemeral one.
  std::string x25519_stanza(const Recipient& recipient,
                            const std::uint8_t* forced_share = nullptr) {
    std::uint8_t eph[32], share[32], shared[32], salt[64], key[32], body[32];
    randombytes_buf(eph, 32);
    // The share is the ephemeral public key; a forced share overwrites it afterwards, so the
    // stanza no longer matches eph.
    crypto_scalarmult_curve25519_base(share, eph);
    if (forced_share != nullptr) std::memcpy(share, forced_share, 32);
    EXPECT_TRUE(forced_share != nullptr ||
                crypto_scalarmult_curve25519(shared, eph, recipient.bytes().data()) == 0);
    // The HKDF salt is the share followed by the recipient key, 64 bytes in all.
    std::memcpy(salt, share, 32);
    std::memcpy(salt + 32, recipient.bytes().data(), 32);
    age::hkdf_sha256(std::span(shared, 32), salt, "age-encryption.org/v1/X25519", key);
    // With a zero nonce, the 16-byte file key seals to a 32-byte body, which encodes to 43 symbols
    // and so forms a single final line.
    const std::uint8_t nonce[12] = {};
    crypto_aead_chacha20poly1305_ietf_encrypt(body, nullptr, file_key_, 16, nullptr, 0, nullptr,
                                              nonce, key);
    return "-> X25519 " + base64_encode_unpadded(share) + "\n" + base64_encode_unpadded(body) +
           "\n";
  }

  std::vector<std::uint8_t> file(const std::string& stanzas, std::string_view plain = "hello") {
    // The MAC is computed over the text through "---", which matches mac_input_size in
    // scan_header; the space and the encoded MAC are appended afterwards.
    std::string header = "age-encryption.org/v1\n" + stanzas + "---";
    std::uint8_t mac[32];
    age::header_mac(std::span<const std::uint8_t, 16>(file_key_, 16),
                    std::span(reinterpret_cast<const std::uint8_t*>(header.data()), header.size()),
                    mac);
    header += " " + base64_encode_unpadded(mac) + "\n";
    std::vector<std::uint8_t> out(header.begin(), header.end());
    const auto p = std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size());
    // sealed_payload_size leaves exact room: "hello" needs 16 + 5 + 16 = 37 bytes.
    out.resize(header.size() + age::sealed_payload_size(p.size()));
    age::seal_payload(std::span<const std::uint8_t, 16>(file_key_, 16), p,
                      out.data() + header.size());
    return out;
  }

  std::uint8_t file_key_[16];
  Identity me_ = Identity::generate();
  Identity other_ = Identity::generate();
};

TEST_F(HandMadeFile, UnknownStanzasAreIgnored) {
  // The stanzas are an unknown type with three arguments and an "AAAA" body, another recipient's
  // stanza, and an unknown type whose body is one full 64-symbol line plus an empty final line.
  // Our stanza comes last.
  const std::string stanzas = "-> example.com/enigma x y z\nAAAA\n" +
                              x25519_stanza(other_.recipient()) + "-> scrypt-like 1\n" +
                              std::string(64, 'A') + "\n\n" + x25519_stanza(me_.recipient());
  auto f = file(stanzas);
  auto opened = decrypt(f, me_);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->view(), "hello");
  auto header = parse_header(f);
  ASSERT_TRUE(header.has_value());
  ASSERT_EQ(header->stanzas.size(), 4u);
  EXPECT_EQ(header->stanzas[0].type, "example.com/enigma");
  EXPECT_EQ(header->stanzas[0].args, (std::vector<std::string>{"x", "y", "z"}));
  // "AAAA" decodes to three zero bytes, and the full 64-symbol line decodes to 48.
  EXPECT_EQ(header->stanzas[0].body, (std::vector<std::uint8_t>{0, 0, 0}));
  EXPECT_EQ(header->stanzas[2].body.size(), 48u);
  EXPECT_EQ(header->x25519_count(), 2u);
}

TEST_F(HandMadeFile, MalformedX25519StanzaFailsWhereverTheHintPoints) {
  std::uint8_t low_order[32] = {};
  low_order[0] = 1;
  const std::string good = x25519_stanza(me_.recipient());
  // Each case must be rejected rather than skipped: an extra argument, no argument, a 31-byte
  // share, a 48-byte body, a forced share named low_order, and an scrypt stanza mixed with other
  // stanzas.
  const std::string bad_cases[] = {
      "-> X25519 " + base64_encode_unpadded(std::vector<std::uint8_t>(32, 9)) + " extra\n" +
          base64_encode_unpadded(std::vector<std::uint8_t>(32)) + "\n",
      "-> X25519\n" + base64_encode_unpadded(std::vector<std::uint8_t>(32)) + "\n",
      "-> X25519 " + base64_encode_unpadded(std::vector<std::uint8_t>(31, 9)) + "\n" +
          base64_encode_unpadded(std::vector<std::uint8_t>(32)) + "\n",
      "-> X25519 " + base64_encode_unpadded(std::vector<std::uint8_t>(32, 9)) + "\n" +
          base64_encode_unpadded(std::vector<std::uint8_t>(48)) + "\n",
      x25519_stanza(other_.recipient(), low_order),
      "-> scrypt c2FsdHNhbHRzYWx0c2FsdA 10\n" +
          base64_encode_unpadded(std::vector<std::uint8_t>(32)) + "\n",
  };
  for (const std::string& bad : bad_cases) {
    // Placing the bad stanza before and after the good one, with the hint at each index, shows the
    // failure does not depend on which stanza is tried first.
    for (const auto& f : {file(good + bad), file(bad + good)}) {
      for (std::size_t hint_at : {0, 1}) {
        DecryptHint hint{hint_at};
        EXPECT_EQ(failure_of(decrypt(f, me_, &hint)), kDecryptError) << bad;
      }
    }
  }
  // The same stanzas with a valid share are simply not ours.
  EXPECT_TRUE(decrypt(file(good + x25519_stanza(other_.recipient())), me_).has_value());
}

TEST_F(HandMadeFile, WrongMacFailsEvenWhenTheStanzaOpens) {
  auto f = file(x25519_stanza(me_.recipient()));
  ASSERT_TRUE(decrypt(f, me_).has_value());
  // A MAC that is well formed but not the header's.
  const std::string text(f.begin(), f.end());
  // Swaps the first MAC symbol between 'A' and 'B'. Only the last symbol has unused bits, so the
  // line stays canonical and parses, and only the MAC comparison fails.
  const std::size_t mac_at = text.find("--- ") + 4;
  f[mac_at] = f[mac_at] == 'A' ? 'B' : 'A';
  EXPECT_EQ(failure_of(decrypt(f, me_)), kDecryptError);
}

TEST(AgeSmallOrder, ListedPointsGiveTheZeroSecret) {
  // Every point the decryptor refuses up front must be one X25519 itself refuses.
  std::uint8_t candidates[][32] = {
      {0}, {1}, {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3,
                 0xfa, 0xf1, 0x9f, 0xc4, 0x6a, 0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32,
                 0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00}};
  std::uint8_t scalar[32], out[32];
  for (auto& p : candidates) {
    // Each point must be flagged as given and again with the top bit of its last byte set, a bit
    // X25519 ignores on input.
    ASSERT_TRUE(age::is_small_order(std::span<const std::uint8_t, 32>(p, 32)));
    p[31] |= 0x80;
    ASSERT_TRUE(age::is_small_order(std::span<const std::uint8_t, 32>(p, 32)));
    randombytes_buf(scalar, 32);
    // For a random scalar, libsodium must refuse each variant too.
    EXPECT_NE(crypto_scalarmult_curve25519(out, scalar, p), 0);
  }
  const Identity id = Identity::generate();
  // A freshly generated recipient must not be flagged.
  EXPECT_FALSE(age::is_small_order(id.recipient().bytes()));
}

TEST(AgeHeader, RejectsMalformedHeaders) {
  // 43 'A' symbols form a canonical MAC; parse_header never checks the value itself.
  const std::string mac = " " + std::string(43, 'A') + "\n";
  const std::string body = std::string(43, 'A') + "\n";
  struct Case {
    std::string text;
    std::string_view error_start;
  };
  // Some cases fail later than they look. A stanza with no body reads the "---" line as its body
  // and reports an invalid symbol, and a full 64-symbol line does the same on the line after it. A
  // second "AAAA" after a short line lies outside the stanza, so it is a malformed header line.
  const Case cases[] = {
      {"", "not an age file"},
      {"age-encryption.org/v2\n-> X25519 A\n\n---" + mac, "unsupported age version"},
      {"age-encryption.org/v1", "unsupported age version"},
      {"age-encryption.org/v1\n---" + mac, "header has no recipient stanza"},
      {"age-encryption.org/v1\n-> X25519 A\n" + body, "header ends before its MAC line"},
      {"age-encryption.org/v1\n-> X25519 A\n" + body + "--- " + std::string(42, 'A') + "\n",
       "malformed MAC line"},
      {"age-encryption.org/v1\n-> X25519 A\n" + body + "--- " + std::string(42, 'A') + "B\n",
       "malformed MAC line"},  // not canonical
      {"age-encryption.org/v1\n-> X25519 A\n" + body + "---" + mac.substr(0, 44) + " \n",
       "malformed MAC line"},
      {"age-encryption.org/v1\n->X25519 A\n" + body + "---" + mac, "malformed header line"},
      {"age-encryption.org/v1\n-> \n" + body + "---" + mac, "malformed stanza arguments"},
      {"age-encryption.org/v1\n-> X25519  A\n" + body + "---" + mac, "malformed stanza arguments"},
      {"age-encryption.org/v1\n-> X25519 A \n" + body + "---" + mac, "malformed stanza arguments"},
      {"age-encryption.org/v1\n-> X25519 A\r\n" + body + "---" + mac, "malformed stanza arguments"},
      {"age-encryption.org/v1\n-> X25519 A\n---" + mac, "invalid symbol in stanza body"},
      {"age-encryption.org/v1\n-> X25519 A\n" + std::string(65, 'A') + "\n\n---" + mac,
       "stanza body line too long"},
      {"age-encryption.org/v1\n-> X25519 A\n" + std::string(64, 'A') + "\n---" + mac,
       "invalid symbol in stanza body"},
      {"age-encryption.org/v1\n-> X25519 A\n" + std::string(42, 'A') + "B\n---" + mac,
       "non-canonical stanza body"},
      {"age-encryption.org/v1\n-> X25519 A\n" + std::string(40, 'A') + "==\n---" + mac,
       "invalid symbol in stanza body"},
      {"age-encryption.org/v1\n-> X25519 A\nAAAA\nAAAA\n---" + mac, "malformed header line"},
  };
  for (const Case& c : cases) {
    auto r = parse_header(
        std::span(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size()));
    ASSERT_FALSE(r.has_value()) << c.text;
    // Only the prefix is compared, because fail appends the line offset.
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.text << " gave " << r.error();
  }
}

TEST(AgeHeader, BoundsTheNumberOfStanzas) {
  auto header_with = [](std::size_t n) {
    std::string text = "age-encryption.org/v1\n";
    // Each "-> x" stanza ends with an empty final body line; any canonical MAC passes because
    // parse_header does not verify it.
    for (std::size_t i = 0; i < n; ++i) text += "-> x\n\n";
    text += "--- " + std::string(43, 'A') + "\n";
    return std::vector<std::uint8_t>(text.begin(), text.end());
  };
  // Exactly kMaxStanzas stanzas are accepted, and one more is refused.
  EXPECT_TRUE(parse_header(header_with(age::kMaxStanzas)).has_value());
  auto r = parse_header(header_with(age::kMaxStanzas + 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("too many recipient stanzas"));
}

}  // namespace
}  // namespace lockwell::core
