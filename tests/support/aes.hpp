// AES-128-CBC encryption for making encrypted HLS segments and keys in tests (OpenSSL EVP).
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace marrowlight::testing {

// `plain` encrypted with `key` and `iv` (16 bytes each), PKCS#7-padded when `pad`, else whole blocks as they
// are (then `plain` must be a multiple of 16 bytes long).
inline std::string aes128Encrypt(std::string_view plain, std::string_view key, std::string_view iv,
                                 bool pad = true) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_CIPHER_CTX_set_padding(c, pad ? 1 : 0);
  std::string out(plain.size() + 16, '\0');
  int n = 0;
  int tail = 0;
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

}  // namespace marrowlight::testing
