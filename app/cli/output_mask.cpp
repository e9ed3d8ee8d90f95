#include "app/cli/output_mask.h"

#include <algorithm>
#include <cstring>

#include "core/secret.h"

namespace lockwell::cli {

OutputMask::OutputMask(const std::vector<std::string_view>& secrets) {
  for (std::string_view s : secrets) {
    if (s.size() >= kMinLength) secrets_.push_back(s);
  }
  std::sort(secrets_.begin(), secrets_.end(),
            [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  secrets_.erase(std::unique(secrets_.begin(), secrets_.end()), secrets_.end());
  for (std::uint32_t i = 0; i < secrets_.size(); ++i) {
    by_first_[static_cast<unsigned char>(secrets_[i][0])].push_back(i);
  }
}

OutputMask::~OutputMask() { core::wipe(held_.data(), held_.size()); }

void OutputMask::feed(std::string_view data, std::string& out) {
  held_.append(data);
  release(false, out);
}

void OutputMask::finish(std::string& out) { release(true, out); }

void OutputMask::release(bool at_end, std::string& out) {
  const std::string_view buffer = held_;
  std::size_t i = 0;
  std::size_t copied = 0;  // buffer[copied, i) is plain output not yet appended
  while (i < buffer.size()) {
    std::size_t matched = 0;
    bool undecided = false;  // a longer secret may still start here
    for (std::uint32_t index : by_first_[static_cast<unsigned char>(buffer[i])]) {
      const std::string_view secret = secrets_[index];
      const std::size_t available = buffer.size() - i;
      if (available >= secret.size()) {
        if (std::memcmp(buffer.data() + i, secret.data(), secret.size()) == 0) {
          matched = secret.size();
          break;
        }
      } else if (!at_end && std::memcmp(buffer.data() + i, secret.data(), available) == 0) {
        undecided = true;
        break;  // shorter secrets wait too: the longest match must win
      }
    }
    if (undecided) break;
    if (matched > 0) {
      out.append(buffer.substr(copied, i - copied));
      out.append(kConcealed);
      i += matched;
      copied = i;
    } else {
      ++i;
    }
  }
  out.append(buffer.substr(copied, i - copied));
  // What stays held is the undecided tail; the released part is wiped before it is dropped.
  std::string rest(buffer.substr(i));
  core::wipe(held_.data(), held_.size());
  held_ = std::move(rest);
}

}  // namespace lockwell::cli
