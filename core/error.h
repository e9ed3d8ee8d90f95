#pragma once

#include <expected>
#include <string>
#include <utility>

namespace lockwell::core {

// The secret core's error: one of seven kinds, at most one detail text. message() is the
// sentence people read; the commands show it unchanged or wrap it in their own sentence.
enum class ErrorKind {
  kInvalidRecipient,  // detail: the recipient parser's reason
  kInvalidIdentity,   // no detail
  kEncrypt,           // detail: the encryptor's reason
  kDecrypt,           // no detail; every decryption failure looks the same
  kNoRecipients,      // no detail
  kKeychain,          // detail: the keychain's description of the failure
  kBase64,            // detail: the decoder's reason
};

class Error {
 public:
  Error(ErrorKind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

  ErrorKind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

  // "invalid age recipient (public key): {detail}", "decryption failed: ...", etc.
  std::string message() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorKind kind_;
  std::string detail_;
};

template <typename T>
using Result = std::expected<T, Error>;

}  // namespace lockwell::core
