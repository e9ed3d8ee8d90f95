#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lockwell::cli {

// Replaces every occurrence of a secret in a byte stream with "<concealed by lockwell>",
// chunk by chunk: a secret split across two chunks is still found, because the end of a chunk
// that could be the start of a secret is held back until the next chunk (or finish()) decides.
// At most the longest secret's length minus one byte is held; everything else is released at
// once, so output that cannot be a secret is never delayed. Where secrets overlap, the longest
// one starting at a position wins. Secrets shorter than kMinLength are left alone (masking
// every "1" or "on" would garble output without hiding anything). Keeps views of the secrets:
// they must outlive the mask. One thread.
class OutputMask {
 public:
  static constexpr std::size_t kMinLength = 4;
  static constexpr std::string_view kConcealed = "<concealed by lockwell>";

  explicit OutputMask(const std::vector<std::string_view>& secrets);
  ~OutputMask();
  OutputMask(const OutputMask&) = delete;
  OutputMask& operator=(const OutputMask&) = delete;
  OutputMask(OutputMask&&) = default;

  // Appends to out what can be released after data.
  void feed(std::string_view data, std::string& out);
  // Appends the held tail, masked, at the end of the stream.
  void finish(std::string& out);

 private:
  void release(bool at_end, std::string& out);

  std::vector<std::string_view> secrets_;                   // longest first
  std::array<std::vector<std::uint32_t>, 256> by_first_{};  // indexes into secrets_, longest first
  std::string held_;
};

}  // namespace lockwell::cli
