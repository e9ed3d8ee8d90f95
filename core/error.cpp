/*
 * Turns an error kind into the message shown to users, appending detail_ only for the kinds whose
 * fixed text ends in a colon.
 */
#include "core/error.h"

namespace lockwell::core {

std::string Error::message() const {
  switch (kind_) {
    case ErrorKind::kInvalidRecipient:
      return "invalid age recipient (public key): " + detail_;
    case ErrorKind::kInvalidIdentity:
      return "invalid age identity (private key)";
    case ErrorKind::kEncrypt:
      return "encryption failed: " + detail_;
    case ErrorKind::kDecrypt:
      return "decryption failed: this value is not encrypted to your key, or is corrupt";
    case ErrorKind::kNoRecipients:
      return "no recipients supplied; refusing to encrypt to an empty recipient set";
    case ErrorKind::kKeychain:
      return "keychain: " + detail_;
    case ErrorKind::kBase64:
      return "value is not valid base64: " + detail_;
  }
  // Reached only when kind_ matches none of the cases above, giving an empty message.
  return {};
}

}  // namespace lockwell::core
