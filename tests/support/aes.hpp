// AES-128-CBC encryption for making encrypted HLS segments and keys in tests (OpenSSL EVP; BCrypt on
// Windows).
#pragma once

#ifdef _WIN32
#include <windows.h>
// windows.h first
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#endif

#include <string>
#include <string_view>

namespace marrowlight::testing {

// `plain` encrypted with `key` and `iv` (16 bytes each), PKCS#7-padded when `pad`, else whole blocks as they
// are (then `plain` must be a multiple of 16 bytes long).
inline std::string aes128Encrypt(std::string_view plain, std::string_view key, std::string_view iv,
                                 bool pad = true) {
#ifdef _WIN32
  auto bytes = [](std::string_view s) { return reinterpret_cast<PUCHAR>(const_cast<char*>(s.data())); };
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_KEY_HANDLE handle = nullptr;
  std::string out(plain.size() + 16, '\0');
  std::string chain(iv);  // BCryptEncrypt updates the IV it is given
  ULONG n = 0;
  if (::BCryptOpenAlgorithmProvider(&alg, BCRYPT_AES_ALGORITHM, nullptr, 0) == 0 &&
      ::BCryptSetProperty(alg, BCRYPT_CHAINING_MODE,
                          reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_CBC)),
                          sizeof(BCRYPT_CHAIN_MODE_CBC), 0) == 0 &&
      ::BCryptGenerateSymmetricKey(alg, &handle, nullptr, 0, bytes(key), static_cast<ULONG>(key.size()), 0) ==
          0) {
    ::BCryptEncrypt(handle, bytes(plain), static_cast<ULONG>(plain.size()), nullptr, bytes(chain),
                    static_cast<ULONG>(chain.size()), reinterpret_cast<PUCHAR>(out.data()),
                    static_cast<ULONG>(out.size()), &n, pad ? BCRYPT_BLOCK_PADDING : 0);
  }
  if (handle != nullptr) ::BCryptDestroyKey(handle);
  if (alg != nullptr) ::BCryptCloseAlgorithmProvider(alg, 0);
  out.resize(n);
  return out;
#else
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
#endif
}

}  // namespace marrowlight::testing
