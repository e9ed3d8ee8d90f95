// The secret core's cost per value, against a floor made of exactly the libsodium calls an
// age X25519 encryption or decryption of a small value needs. The summary at the end prints
// floor/ours ratios (1.0 means no overhead at all) and the effect of the stanza hint.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/age.h"

namespace {

using lockwell::core::DecryptHint;
using lockwell::core::Identity;
using lockwell::core::Recipient;

// Every floor and every library run encrypts or decrypts one value of this many bytes, so that the
// floors and the library calls compare work on the same input.
constexpr std::size_t kValueSize = 64;
constexpr std::size_t kStanzaSize = 98;       // "-> X25519 {43}\n{43}\n"
constexpr std::size_t kFixedHeader = 22 + 3;  // version line and "---"

// The recipient list is built from the members' keys and sorted, so a member's position in the
// encrypted header follows the sort order rather than the order of generation.
struct Team {
  std::vector<Identity> members;
  std::vector<Recipient> recipients;  // sorted, as the commands pass them
};

Team make_team(std::size_t n) {
  Team t;
  for (std::size_t i = 0; i < n; ++i) t.members.push_back(Identity::generate());
  for (const Identity& id : t.members) t.recipients.push_back(id.recipient());
  std::sort(t.recipients.begin(), t.recipients.end());
  return t;
}

// Finds the member whose key sits at this position of the sorted list; the abort cannot be
// reached, because every recipient was derived from some member.
const Identity& member_at(const Team& t, std::size_t position) {
  for (const Identity& id : t.members) {
    if (id.recipient() == t.recipients[position]) return id;
  }
  std::abort();
}

std::vector<std::uint8_t> value() { return std::vector<std::uint8_t>(kValueSize, 'v'); }

// HKDF-SHA256 as two HMACs: extract (PRK = HMAC keyed by salt over ikm), then one expand block
// (HMAC keyed by PRK over info followed by the byte 1). Only 32 bytes come out, which is all age
// asks of it.
void hkdf(const std::uint8_t* ikm, std::size_t ikm_len, const std::uint8_t* salt,
          std::size_t salt_len, const char* info, std::uint8_t out[32]) {
  crypto_auth_hmacsha256_state st;
  std::uint8_t prk[32];
  // An empty salt is passed as a zero-length key with a real pointer; HMAC pads any key with
  // zeros, so this matches HKDF's rule of a hash-length zero salt.
  static const std::uint8_t no_salt = 0;
  crypto_auth_hmacsha256_init(&st, salt_len == 0 ? &no_salt : salt, salt_len);
  crypto_auth_hmacsha256_update(&st, ikm, ikm_len);
  crypto_auth_hmacsha256_final(&st, prk);
  const std::uint8_t one = 1;
  crypto_auth_hmacsha256_init(&st, prk, 32);
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const std::uint8_t*>(info),
                                std::strlen(info));
  crypto_auth_hmacsha256_update(&st, &one, 1);
  crypto_auth_hmacsha256_final(&st, out);
}

// Per file: HKDF for the header key, the header MAC, HKDF for the payload key, one payload
// chunk.
void file_floor(const std::uint8_t file_key[16], std::size_t header_size, std::uint8_t* scratch,
                bool seal) {
  // When opening, the payload nonce stays all zeros instead of being read from a file; the floor
  // counts operations, not correct results.
  std::uint8_t key[32], mac[32], nonce[16] = {};
  hkdf(file_key, 16, nullptr, 0, "header", key);
  // The MAC covers header_size bytes of scratch, so its cost grows with the stanza count: for 20
  // recipients that is 25 + 20 * 98 = 1985 bytes.
  crypto_auth_hmacsha256(mac, scratch, header_size, key);  // key is 32 bytes, as in age
  if (seal) randombytes_buf(nonce, 16);
  hkdf(file_key, 16, nonce, 16, "payload", key);
  // Chunk counter zero with the last byte set to 1 marks the only chunk as final, as age's payload
  // does for a value that fits one chunk.
  const std::uint8_t chunk_nonce[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  unsigned long long len;
  if (seal) {
    // The sealed chunk goes 1024 bytes into scratch, so the 64-byte value and its 16-byte tag
    // occupy separate spans of the buffer.
    crypto_aead_chacha20poly1305_ietf_encrypt(scratch + 1024, &len, scratch, kValueSize, nullptr, 0,
                                              nullptr, chunk_nonce, key);
  } else {
    benchmark::DoNotOptimize(crypto_aead_chacha20poly1305_ietf_decrypt(
        scratch, &len, nullptr, scratch + 1024, kValueSize + 16, nullptr, 0, chunk_nonce, key));
  }
  benchmark::DoNotOptimize(mac);
}

void floor_encrypt(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Team team = make_team(n);
  std::vector<std::uint8_t> scratch(4096 + n * kStanzaSize);
  // Per iteration and recipient: one base-point multiplication for the ephemeral share, one
  // shared-secret multiplication, one HKDF and one wrap of the 16-byte file key. With 20
  // recipients that is 40 Curve25519 operations before the per-file work.
  for (auto _ : state) {
    std::uint8_t file_key[16];
    randombytes_buf(file_key, 16);
    for (const Recipient& r : team.recipients) {
      std::uint8_t eph[32], salt[64], shared[32], wrap[32], body[32];
      randombytes_buf(eph, 32);
      crypto_scalarmult_curve25519_base(salt, eph);
      std::memcpy(salt + 32, r.bytes().data(), 32);
      benchmark::DoNotOptimize(crypto_scalarmult_curve25519(shared, eph, r.bytes().data()));
      hkdf(shared, 32, salt, 64, "age-encryption.org/v1/X25519", wrap);
      const std::uint8_t zero[12] = {};
      crypto_aead_chacha20poly1305_ietf_encrypt(body, nullptr, file_key, 16, nullptr, 0, nullptr,
                                                zero, wrap);
      benchmark::DoNotOptimize(body);
    }
    file_floor(file_key, kFixedHeader + n * kStanzaSize, scratch.data(), true);
  }
}

// tries stanzas: one X25519, two HMAC and one ChaCha20-Poly1305 opening each.
void floor_decrypt(benchmark::State& state) {
  const auto tries = static_cast<std::size_t>(state.range(0));
  const auto n = static_cast<std::size_t>(state.range(1));
  const Identity me = Identity::generate();
  std::vector<std::uint8_t> scratch(4096 + n * kStanzaSize);
  std::uint8_t share[32], eph[32];
  // The ephemeral share is made once, outside the timed loop, because a decryption receives it
  // from the file and never computes it.
  randombytes_buf(eph, 32);
  crypto_scalarmult_curve25519_base(share, eph);
  std::uint8_t body[32] = {};
  // The stanzas argument only sets the header length that file_floor MACs; tries sets how many
  // stanzas are attempted, so tries:1 and tries:n bracket the best and worst case.
  for (auto _ : state) {
    std::uint8_t file_key[16] = {};
    for (std::size_t i = 0; i < tries; ++i) {
      std::uint8_t salt[64], shared[32], wrap[32];
      benchmark::DoNotOptimize(crypto_scalarmult_curve25519(shared, me.secret().data(), share));
      std::memcpy(salt, share, 32);
      std::memcpy(salt + 32, me.recipient().bytes().data(), 32);
      hkdf(shared, 32, salt, 64, "age-encryption.org/v1/X25519", wrap);
      const std::uint8_t zero[12] = {};
      benchmark::DoNotOptimize(crypto_aead_chacha20poly1305_ietf_decrypt(
          file_key, nullptr, nullptr, body, 32, nullptr, 0, zero, wrap));
    }
    file_floor(file_key, kFixedHeader + n * kStanzaSize, scratch.data(), false);
  }
}

void encrypt_value(benchmark::State& state) {
  const Team team = make_team(static_cast<std::size_t>(state.range(0)));
  const auto plain = value();
  for (auto _ : state) {
    auto c = lockwell::core::encrypt(plain, team.recipients);
    benchmark::DoNotOptimize(c);
  }
}

// position 0: the identity's stanza comes first; 1: it comes last.
void decrypt_value(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Team team = make_team(n);
  // Argument 1 picks the last sorted position, so without a hint decryption has to try all n
  // stanzas before it reaches this member's.
  const Identity& me = member_at(team, state.range(1) == 0 ? 0 : n - 1);
  const auto cipher = *lockwell::core::encrypt(value(), team.recipients);
  for (auto _ : state) {
    auto p = lockwell::core::decrypt(cipher, me);
    if (!p) state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(p);
  }
}

// A project of 20 members and 50 values, all encrypted to the same sorted set; this member
// sits in the middle, so without the hint each value costs about ten key exchanges.
void decrypt_batch(benchmark::State& state) {
  constexpr std::size_t kMembers = 20, kValues = 50;
  const Team team = make_team(kMembers);
  const Identity& me = member_at(team, kMembers / 2);
  std::vector<std::vector<std::uint8_t>> ciphers;
  for (std::size_t i = 0; i < kValues; ++i)
    ciphers.push_back(*lockwell::core::encrypt(value(), team.recipients));
  const bool use_hint = state.range(0) != 0;
  for (auto _ : state) {
    // A fresh hint for each pass over the batch, so every iteration pays for finding the member's
    // stanza once and then reuses the position for the remaining 49 values.
    DecryptHint hint;
    for (const auto& c : ciphers) {
      auto p = lockwell::core::decrypt(c, me, use_hint ? &hint : nullptr);
      if (!p) state.SkipWithError("decryption failed");
      benchmark::DoNotOptimize(p);
    }
  }
  // Items per second then counts values, not batches: 10 iterations report 500 items.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kValues));
}

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // CPU time, so that other work on a shared machine disturbs the ratios less; the median
    // when the run has repetitions.
    for (const Run& r : runs) {
      // Runs of other kinds are kept by name, and a later run with the same name overwrites an
      // earlier one in times_.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      times_[r.run_name.str()] = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Summary() const {
    auto ratio = [&](const std::string& floor, const std::string& ours) {
      // A pair is skipped when either side did not run, for example because a benchmark filter
      // left it out.
      if (!times_.contains(floor) || !times_.contains(ours)) return;
      // Example: floor 40.0 us against ours 44.0 us gives 40 / 44 = 0.91, which meets the goal
      // printed above.
      std::printf("  %-40s %8.1f us   floor %8.1f us   floor/ours %.2f\n", ours.c_str(),
                  times_.at(ours), times_.at(floor), times_.at(floor) / times_.at(ours));
    };
    std::printf("\nRatios to the libsodium floor (goal: at least 0.90)\n");
    for (int n : {1, 5, 20}) {
      ratio("floor_encrypt/recipients:" + std::to_string(n),
            "encrypt/recipients:" + std::to_string(n));
    }
    for (int n : {5, 20}) {
      const std::string s = std::to_string(n);
      // Identity first means one stanza is tried, so it pairs with the one-try floor; identity
      // last pairs with the floor that tries all n.
      ratio("floor_decrypt/tries:1/stanzas:" + s, "decrypt/recipients:" + s + "/stanza:0");
      ratio("floor_decrypt/tries:" + s + "/stanzas:" + s, "decrypt/recipients:" + s + "/stanza:1");
    }
    const std::string without = "decrypt_batch_50_values_20_members/hint:0";
    const std::string with = "decrypt_batch_50_values_20_members/hint:1";
    if (times_.contains(without) && times_.contains(with)) {
      std::printf(
          "\nBatch of 50 values, 20 members: %.0f us without the hint, %.0f us with it "
          "(%.1fx faster)\n(CPU times, microseconds)\n",
          times_.at(without), times_.at(with), times_.at(without) / times_.at(with));
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // libsodium must be initialised before any benchmark calls it, including the random bytes and
  // key generation done at setup.
  if (sodium_init() < 0) return 1;
  using benchmark::kMicrosecond;
  // The names and argument names registered here produce run names such as "encrypt/recipients:5",
  // which Summary looks up verbatim; renaming either side silently drops that ratio.
  benchmark::RegisterBenchmark("encrypt", encrypt_value)
      ->ArgName("recipients")
      ->Arg(1)
      ->Arg(5)
      ->Arg(20)
      ->Unit(kMicrosecond);
  benchmark::RegisterBenchmark("floor_encrypt", floor_encrypt)
      ->ArgName("recipients")
      ->Arg(1)
      ->Arg(5)
      ->Arg(20)
      ->Unit(kMicrosecond);
  // stanza 0: the identity's stanza comes first; 1: it comes last.
  benchmark::RegisterBenchmark("decrypt", decrypt_value)
      ->ArgNames({"recipients", "stanza"})
      ->Args({5, 0})
      ->Args({5, 1})
      ->Args({20, 0})
      ->Args({20, 1})
      ->Unit(kMicrosecond);
  benchmark::RegisterBenchmark("floor_decrypt", floor_decrypt)
      ->ArgNames({"tries", "stanzas"})
      ->Args({1, 5})
      ->Args({5, 5})
      ->Args({1, 20})
      ->Args({20, 20})
      ->Unit(kMicrosecond);
  benchmark::RegisterBenchmark("decrypt_batch_50_values_20_members", decrypt_batch)
      ->ArgName("hint")
      ->Arg(0)
      ->Arg(1)
      ->Unit(kMicrosecond);
  // Initialize consumes the benchmark flags, so filters and repetition counts apply before any run
  // is made.
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Summary reads times_ as filled during the runs, so it has to come after RunSpecifiedBenchmarks
  // returns.
  reporter.Summary();
  benchmark::Shutdown();
  return 0;
}
