#include "core/secret.h"

#include <sodium.h>

namespace lockwell::core {

void wipe(void* p, std::size_t n) {
  if (p != nullptr && n != 0) sodium_memzero(p, n);
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    clear();
    // The old storage goes back through the wiping allocator.
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

void SecretBytes::clear() {
  wipe(bytes_.data(), bytes_.size());
  bytes_.clear();
}

// A short text lives inside the std::string object itself (small-string optimisation), where
// the allocator never sees it, so every path that gives up a buffer wipes its whole capacity.
SecretString::SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) {
  other.clear();
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    clear();
    text_ = std::move(other.text_);
    other.clear();
  }
  return *this;
}

SecretString::~SecretString() { clear(); }

void SecretString::clear() {
  wipe(text_.data(), text_.capacity());
  text_.clear();
}

}  // namespace lockwell::core
