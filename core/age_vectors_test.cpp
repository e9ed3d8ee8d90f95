// The C2SP age test vectors (tests/data/age-testkit): every binary X25519 case must succeed
// exactly where the vector says so, with the right plaintext.

#include <gtest/gtest.h>
#include <sodium.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "core/age.h"

namespace lockwell::core {
namespace {

// Rooted at the LOCKWELL_SOURCE_DIR macro, which the build must define; both the parameterized
// suite and the coverage test list and read this one directory.
const std::filesystem::path kVectorDir =
    std::filesystem::path(LOCKWELL_SOURCE_DIR) / "tests" / "data" / "age-testkit";

// One parsed vector file: header values as text, the filtered identities, and the age file bytes
// ready to hand to decrypt.
struct Vector {
  std::string name;
  // Only compared against "success"; any other value means every in-scope identity must fail to
  // decrypt.
  std::string expect;
  // Hex digest compared with the output of sha256_hex, which is lowercase.
  std::string payload_sha256;
  std::vector<std::string> identities;  // X25519 ones only
  bool out_of_scope = false;            // scrypt, hybrid or armored
  std::vector<std::uint8_t> file;
};

// Inflates a whole zlib stream in 64 KiB steps: each pass grows out by 65536, lets inflate fill
// the new tail, then trims what it left unused. For 100000 output bytes the first pass keeps
// 65536, and the second writes 34464 and ends with Z_STREAM_END, leaving 100000. Any other final
// code, including one from a truncated stream, gives nullopt.
std::optional<std::vector<std::uint8_t>> inflate_all(std::span<const std::uint8_t> in) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::nullopt;
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  std::vector<std::uint8_t> out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    out.resize(out.size() + 65536);
    zs.next_out = out.data() + out.size() - 65536;
    zs.avail_out = 65536;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(out.size() - zs.avail_out);
  }
  // Runs on both paths so zlib's state is freed before the result is judged.
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// "key: value" lines, an empty line, then the age file (maybe zlib-compressed).
Vector load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> raw((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  Vector v;
  v.name = path.filename().string();
  const std::string text(raw.begin(), raw.end());
  // The first blank line ends the header; the age file starts two bytes after it.
  const std::size_t split = text.find("\n\n");
  EXPECT_NE(split, std::string::npos) << v.name;
  bool compressed = false;
  std::size_t pos = 0;
  while (pos < split) {
    const std::size_t end = text.find('\n', pos);
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t colon = line.find(": ");
    // Each header line splits at its first ": ", so a value may itself contain ": ".
    const std::string key = line.substr(0, colon), value = line.substr(colon + 2);
    if (key == "expect") v.expect = value;
    if (key == "payload") v.payload_sha256 = value;
    // Only native X25519 secret keys are kept; other identity lines are ignored.
    if (key == "identity" && value.starts_with("AGE-SECRET-KEY-1")) v.identities.push_back(value);
    if (key == "passphrase") v.out_of_scope = true;
    if (key == "armored" && value == "yes") v.out_of_scope = true;
    if (key == "compressed") compressed = value == "zlib";
  }
  // The hybrid cases name only hybrid identities; the scrypt ones only passphrases.
  if (v.identities.empty()) v.out_of_scope = true;
  // Skips both newline bytes of the separator; the cast gives the iterator offset a signed type.
  v.file.assign(raw.begin() + static_cast<long>(split + 2), raw.end());
  if (compressed) {
    auto inflated = inflate_all(v.file);
    EXPECT_TRUE(inflated.has_value()) << v.name;
    // On failed inflation the raw bytes stay, and the EXPECT above has already marked the test
    // failed.
    if (inflated) v.file = std::move(*inflated);
  }
  return v;
}

std::vector<std::string> vector_names() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(kVectorDir)) {
    const std::string name = entry.path().filename().string();
    // The directory holds vector files plus one README, which has no header to parse.
    if (name != "README.md") names.push_back(name);
  }
  // directory_iterator gives no order, so sorting keeps test names and run order stable.
  std::sort(names.begin(), names.end());
  return names;
}

std::string sha256_hex(const SecretBytes& data) {
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, data.data(), data.size());
  // sodium_bin2hex needs room for a terminating NUL, so a 32-byte digest gets 65 characters;
  // pop_back drops the NUL, leaving 64 hex digits.
  std::string hex(2 * sizeof digest + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), digest, sizeof digest);
  hex.pop_back();
  return hex;
}

class AgeVector : public testing::TestWithParam<std::string> {};

TEST_P(AgeVector, MatchesExpectation) {
  const Vector v = load(kVectorDir / GetParam());
  // Skipping here, instead of filtering names, keeps every file visible as a test.
  if (v.out_of_scope) GTEST_SKIP() << "scrypt, hybrid or armored case";
  ASSERT_FALSE(v.expect.empty());
  bool opened = false;
  // Every identity is tried, not just until one works, so each one that fails must fail with
  // exactly the decrypt error and not some other kind.
  for (const std::string& text : v.identities) {
    auto id = Identity::from_text(text);
    ASSERT_TRUE(id.has_value()) << text;
    auto plain = decrypt(v.file, *id);
    if (plain) {
      opened = true;
      EXPECT_EQ(sha256_hex(*plain), v.payload_sha256);
    } else {
      EXPECT_EQ(plain.error(), Error(ErrorKind::kDecrypt));
    }
  }
  // Passes only if at least one identity opened the file when "success" is expected, and none did
  // otherwise.
  EXPECT_EQ(opened, v.expect == "success") << "expected " << v.expect;
}

// Each file name becomes its test's name, so one vector can be run alone by name.
INSTANTIATE_TEST_SUITE_P(Testkit, AgeVector, testing::ValuesIn(vector_names()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

// Loads every vector a second time to count how many cases the parameterized suite really checks.
TEST(AgeVectors, CoverTheX25519Cases) {
  std::size_t in_scope = 0, successes = 0;
  for (const std::string& name : vector_names()) {
    const Vector v = load(kVectorDir / name);
    if (v.out_of_scope) continue;
    ++in_scope;
    successes += v.expect == "success";
  }
  // Guards against a loader that silently skips everything.
  EXPECT_GE(in_scope, 60u);
  // Requires enough success cases that the plaintext-hash path is exercised, not only rejections.
  EXPECT_GE(successes, 10u);
}

}  // namespace
}  // namespace lockwell::core
