#pragma once

// Building blocks of the age v1 format shared by the encryptor, the decryptor and the header
// parser. Internal to the core: callers use core/age.h.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/secret.h"

namespace lockwell::core::age {

inline constexpr std::string_view kIntro = "age-encryption.org/";
inline constexpr std::string_view kVersionLine = "age-encryption.org/v1\n";
inline constexpr std::string_view kStanzaPrefix = "-> ";
inline constexpr std::string_view kMacPrefix = "---";
inline constexpr std::string_view kX25519Type = "X25519";
inline constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";
inline constexpr std::string_view kHeaderLabel = "header";
inline constexpr std::string_view kPayloadLabel = "payload";

inline constexpr std::size_t kFileKeySize = 16;
inline constexpr std::size_t kPayloadNonceSize = 16;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kChunkSize = 64 * 1024;
inline constexpr std::size_t kBodyColumns = 64;
inline constexpr std::size_t kMacSize = 32;
// Each X25519 stanza costs the reader one key exchange, so a header may not name more than
// this many stanzas (far more than any team has members).
inline constexpr std::size_t kMaxStanzas = 1024;

// A fixed-size secret on the stack, wiped when it goes out of scope.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() = default;
  SecretArray(const SecretArray&) = delete;
  SecretArray& operator=(const SecretArray&) = delete;
  ~SecretArray() { wipe(bytes_.data(), N); }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<const std::uint8_t, N> span() const { return bytes_; }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

// HKDF-SHA-256 (RFC 5869) with 32 bytes of output: HKDF-Extract with salt, then HKDF-Expand
// with info, both on HMAC-SHA-256.
void hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                 std::string_view info, std::uint8_t out[32]);

// The header MAC over header_through_dashes (everything up to and including "---").
void header_mac(std::span<const std::uint8_t, kFileKeySize> file_key,
                std::span<const std::uint8_t> header_through_dashes, std::uint8_t out[kMacSize]);

// True when point is one of the Curve25519 points of small order (in any of their
// encodings): an X25519 exchange with it gives the all-zero shared secret whatever the scalar.
bool is_small_order(std::span<const std::uint8_t, 32> point);

// The header as found in the file, without copies. args is the argument line after "-> ",
// body the body lines (with their inner line feeds, without the last one).
struct RawStanza {
  std::string_view args;
  std::string_view body;
};
struct RawHeader {
  std::size_t mac_input_size = 0;  // bytes up to and including "---"
  std::array<std::uint8_t, kMacSize> mac{};
  std::size_t size = 0;  // bytes up to and including the MAC line's line feed
};
// Checks the header grammar of the age specification ("ABNF definition of file header"),
// with canonical base64 in bodies and the MAC. Fills stanzas (cleared first). The error
// describes the first problem.
[[nodiscard]] std::expected<RawHeader, std::string> scan_header(std::span<const std::uint8_t> file,
                                                                std::vector<RawStanza>& stanzas);

// Splits an argument line at its single spaces.
std::vector<std::string_view> split_args(std::string_view args);

// STREAM payload ("Payload"): nonce, then 64 KiB ChaCha20-Poly1305 chunks, the last flagged.
std::size_t sealed_payload_size(std::size_t plaintext_size);
// Writes nonce and chunks to out (sealed_payload_size bytes).
void seal_payload(std::span<const std::uint8_t, kFileKeySize> file_key,
                  std::span<const std::uint8_t> plaintext, std::uint8_t* out);
// Authenticates and decrypts payload (nonce and chunks) into out. On failure out is wiped and
// emptied.
[[nodiscard]] bool open_payload(std::span<const std::uint8_t, kFileKeySize> file_key,
                                std::span<const std::uint8_t> payload, SecretBytes& out);

}  // namespace lockwell::core::age
