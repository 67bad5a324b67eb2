// The cryptography the host needs, from the system's own implementation (OpenSSL's libcrypto on Linux and
// macOS, BCrypt on Windows): SHA-256 over input that arrives in pieces, HMAC-SHA256 of one buffer, and
// AES-128-CBC decryption of whole blocks in place. Digests and MACs are raw bytes, not hex.
// Thread safety: the free functions may be called from any thread at once; one Sha256 is used by one thread
// at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace marrowlight::platform {

inline constexpr std::size_t kSha256Bytes = 32;
inline constexpr std::size_t kAes128KeyBytes = 16;
inline constexpr std::size_t kAesBlockBytes = 16;

// A SHA-256 digest being computed: update() with each piece of the input, then final() once.
class Sha256 {
 public:
  // A new digest of empty input; an error when the system's SHA-256 is not available.
  static util::Result<Sha256> create();

  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  // Adds `data` to the input.
  util::Status update(std::string_view data);
  // The kSha256Bytes-byte digest of all the input. After it the object may only be destroyed or assigned.
  util::Result<std::string> final();

 private:
  struct State;
  explicit Sha256(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// HMAC-SHA256 of `message` under `key` (of any length): kSha256Bytes bytes.
util::Result<std::string> hmacSha256(std::string_view key, std::string_view message);

// Decrypts `data` in place with AES-128 in CBC mode. REQUIRES: `key` and `iv` are 16 bytes and `data` is a
// whole number of 16-byte blocks (empty is fine). Padding is left as it is: removing it is the caller's job.
util::Status decryptAes128Cbc(std::span<char> data, std::string_view key, std::string_view iv);

// Whether `a` and `b` are equal; for sequences of equal length every byte is compared, whatever differs
// first, so the time taken does not tell where they differ (for checking MACs and digests).
inline bool equalSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |=
        static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  }
  return difference == 0;
}

}  // namespace marrowlight::platform
