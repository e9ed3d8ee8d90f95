// The age payload: STREAM over ChaCha20-Poly1305 (age specification, "Payload").

#include <sodium.h>

#include "core/age_format.h"

namespace lockwell::core::age {
namespace {

constexpr std::size_t kSealedChunkSize = kChunkSize + kTagSize;
using PayloadKey = SecretArray<crypto_aead_chacha20poly1305_ietf_KEYBYTES>;

// The 12-byte chunk nonce: an 11-byte big-endian counter, then 0x01 for the final chunk.
void chunk_nonce(std::uint64_t counter, bool last,
                 std::uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES]) {
  for (int i = 0; i < 11; ++i) {
    nonce[10 - i] = i < 8 ? static_cast<std::uint8_t>(counter >> (8 * i)) : 0;
  }
  nonce[11] = last ? 1 : 0;
}

std::size_t chunk_count(std::size_t plaintext_size) {
  // An empty payload is one empty final chunk; a payload of whole chunks ends on a full one.
  return plaintext_size == 0 ? 1 : (plaintext_size + kChunkSize - 1) / kChunkSize;
}

}  // namespace

std::size_t sealed_payload_size(std::size_t plaintext_size) {
  return kPayloadNonceSize + plaintext_size + chunk_count(plaintext_size) * kTagSize;
}

void seal_payload(std::span<const std::uint8_t, kFileKeySize> file_key,
                  std::span<const std::uint8_t> plaintext, std::uint8_t* out) {
  randombytes_buf(out, kPayloadNonceSize);
  PayloadKey key;
  hkdf_sha256(file_key, std::span(out, kPayloadNonceSize), kPayloadLabel, key.data());
  out += kPayloadNonceSize;
  const std::size_t chunks = chunk_count(plaintext.size());
  std::uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES];
  for (std::size_t i = 0; i < chunks; ++i) {
    const bool last = i + 1 == chunks;
    const auto chunk =
        plaintext.subspan(i * kChunkSize, last ? plaintext.size() - i * kChunkSize : kChunkSize);
    chunk_nonce(i, last, nonce);
    unsigned long long written = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out, &written, chunk.data(), chunk.size(), nullptr, 0,
                                              nullptr, nonce, key.data());
    out += written;
  }
}

bool open_payload(std::span<const std::uint8_t, kFileKeySize> file_key,
                  std::span<const std::uint8_t> payload, SecretBytes& out) {
  out.clear();
  if (payload.size() < kPayloadNonceSize) return false;
  const auto sealed = payload.subspan(kPayloadNonceSize);
  // "Streaming decryption MUST signal an error if the end of file is reached without
  // successfully decrypting a final chunk": every chunk but the last is full, and the last
  // must hold at least its tag.
  if (sealed.empty()) return false;
  const std::size_t chunks = (sealed.size() + kSealedChunkSize - 1) / kSealedChunkSize;
  const std::size_t last_size = sealed.size() - (chunks - 1) * kSealedChunkSize;
  if (last_size < kTagSize) return false;
  // "The final chunk ... MUST NOT be empty unless the whole payload is empty."
  if (last_size == kTagSize && chunks > 1) return false;

  PayloadKey key;
  hkdf_sha256(file_key, payload.first(kPayloadNonceSize), kPayloadLabel, key.data());
  out.resize(sealed.size() - chunks * kTagSize);
  std::uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES];
  for (std::size_t i = 0; i < chunks; ++i) {
    const bool last = i + 1 == chunks;
    const auto chunk = sealed.subspan(i * kSealedChunkSize, last ? last_size : kSealedChunkSize);
    chunk_nonce(i, last, nonce);
    unsigned long long written = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data() + i * kChunkSize, &written, nullptr,
                                                  chunk.data(), chunk.size(), nullptr, 0, nonce,
                                                  key.data()) != 0) {
      out.clear();
      return false;
    }
  }
  return true;
}

}  // namespace lockwell::core::age
