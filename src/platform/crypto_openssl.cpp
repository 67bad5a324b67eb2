/*
 * Implements the digest, MAC and decryption functions on OpenSSL's EVP and HMAC interfaces. A
 * Sha256 keeps its running context in State between create(), update() and final(), while the
 * other two functions finish their work within one call. OpenSSL contexts are held by unique_ptr,
 * so each early return frees them.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "platform/crypto.hpp"

namespace marrowlight::platform {

using util::fail;
using util::Result;
using util::Status;

struct Sha256::State {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

// A moved-from Sha256 holds no state; update() and final() dereference state_ unchecked and must
// not be called on it.
Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Result<Sha256> Sha256::create() {
  auto state = std::make_unique<State>();
  // The context allocation is tested first, since a null context must not reach the init call.
  if (!state->digest || EVP_DigestInit_ex(state->digest.get(), EVP_sha256(), nullptr) != 1)
    return fail("SHA-256 is not available");
  return Sha256(std::move(state));
}

Status Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(state_->digest.get(), data.data(), data.size()) != 1) return fail("SHA-256 failed");
  return {};
}

Result<std::string> Sha256::final() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // The buffer has room for the largest digest OpenSSL knows, so the reported size is checked
  // before that many bytes are copied out.
  if (EVP_DigestFinal_ex(state_->digest.get(), digest, &size) != 1 || size != kSha256Bytes)
    return fail("SHA-256 failed");
  return std::string(reinterpret_cast<const char*>(digest), size);
}

Result<std::string> hmacSha256(std::string_view key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &size) == nullptr ||
      size != kSha256Bytes) {
    return fail("HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<const char*>(mac), size);
}

Status decryptAes128Cbc(std::span<char> data, std::string_view key, std::string_view iv) {
  if (key.size() != kAes128KeyBytes || iv.size() != kAesBlockBytes || data.size() % kAesBlockBytes != 0)
    return fail("AES-128-CBC: bad key, IV or data length");
  if (data.empty()) return {};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> cipher(EVP_CIPHER_CTX_new(),
                                                                         EVP_CIPHER_CTX_free);
  // Padding is switched off after init. With it on, OpenSSL would hold back the last block of each
  // update, and written would fall short of piece.
  if (!cipher ||
      EVP_DecryptInit_ex(cipher.get(), EVP_aes_128_cbc(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
      EVP_CIPHER_CTX_set_padding(cipher.get(), 0) != 1) {
    return fail("AES-128 decryption is not available");
  }
  // In pieces whose length fits an int; the context carries the chaining from one to the next.
  auto* bytes = reinterpret_cast<unsigned char*>(data.data());
  // 1 GiB fits an int and is a multiple of 16, so no block is split: 2.5 GiB goes as 1, 1 and 0.5
  // GiB.
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  for (std::size_t done = 0; done < data.size();) {
    const std::size_t piece = std::min(kPiece, data.size() - done);
    int written = 0;
    if (EVP_DecryptUpdate(cipher.get(), bytes + done, &written, bytes + done, static_cast<int>(piece)) != 1 ||
        static_cast<std::size_t>(written) != piece) {
      // Pieces finished before a failure are already overwritten with plaintext, so the buffer is
      // no longer the original input.
      return fail("AES-128 decryption failed");
    }
    done += piece;
  }
  // No final call is needed: without padding and with whole blocks, the context holds nothing
  // back.
  return {};
}

}  // namespace marrowlight::platform
