/*
 * Implements the digest, MAC and decryption functions on Windows BCrypt. Each algorithm has a
 * provider opened on first use and shared by later calls, and a hash or key object is made from it
 * for each digest, MAC or decryption. SHA-256 and HMAC share hashData and finishHash, differing
 * only in the provider and in the key given when the hash is created. Failures carry the BCrypt
 * status in their text.
 */
#include <fmt/format.h>

#include <algorithm>
#include <climits>

#include "platform/crypto.hpp"
#include "platform/windows/win32.hpp"

// clang-format off: after windows.h, whose types it uses
#include <bcrypt.h>
// clang-format on

namespace marrowlight::platform {

using util::fail;
using util::Result;
using util::Status;

namespace {

// NTSTATUS is signed and failures are negative, so it is cast to unsigned before printing:
// -1073741811 becomes 0xc000000d. The width of 10 counts the 0x and eight digits.
std::string statusText(std::string_view what, NTSTATUS status) {
  return fmt::format("{}: BCrypt status {:#010x}", what, static_cast<ULONG>(status));
}

// An algorithm provider, opened once per process and never closed: opening one is the costly step, and a
// provider's handle may be used by any number of threads at once.
struct Provider {
  // Null means the provider could not be made ready; callers test this and take the reason from
  // status.
  BCRYPT_ALG_HANDLE handle = nullptr;
  NTSTATUS status = 0;
};

Provider openProvider(const wchar_t* algorithm, ULONG flags) {
  Provider p;
  p.status = ::BCryptOpenAlgorithmProvider(&p.handle, algorithm, nullptr, flags);
  if (!BCRYPT_SUCCESS(p.status)) p.handle = nullptr;
  return p;
}

// The function-local static is initialised once even when several threads arrive together. A
// failed open is kept as well, so it is not tried again in this process.
const Provider& sha256Provider() {
  static const Provider p = openProvider(BCRYPT_SHA256_ALGORITHM, 0);
  return p;
}

const Provider& hmacSha256Provider() {
  // HMAC is a property of the provider, fixed when it is opened, so it cannot share the plain
  // SHA-256 one.
  static const Provider p = openProvider(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  return p;
}

const Provider& aesCbcProvider() {
  static const Provider p = [] {
    Provider aes = openProvider(BCRYPT_AES_ALGORITHM, 0);
    if (aes.handle == nullptr) return aes;
    // The chaining mode belongs to the provider: every key made from it decrypts CBC.
    aes.status = ::BCryptSetProperty(aes.handle, BCRYPT_CHAINING_MODE,
                                     reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_CBC)),
                                     sizeof(BCRYPT_CHAIN_MODE_CBC), 0);
    if (!BCRYPT_SUCCESS(aes.status)) {
      ::BCryptCloseAlgorithmProvider(aes.handle, 0);
      // The handle is cleared but the status kept, so a provider without CBC looks like one that
      // failed to open and still tells why.
      aes.handle = nullptr;
    }
    return aes;
  }();
  return p;
}

struct HashDestroy {
  void operator()(void* hash) const { ::BCryptDestroyHash(hash); }
};
using UniqueHash = std::unique_ptr<void, HashDestroy>;

struct KeyDestroy {
  void operator()(void* key) const { ::BCryptDestroyKey(key); }
};

// BCrypt takes lengths as ULONG: longer input goes in pieces.
Status hashData(BCRYPT_HASH_HANDLE hash, std::string_view data, std::string_view what) {
  // Empty input skips the loop and succeeds, leaving the hash as it was.
  while (!data.empty()) {
    // With a 32-bit ULONG, 5 GiB goes as 4294967295 bytes and then 1073741825; a hash does not
    // care where its input is cut.
    const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(data.size(), ULONG_MAX));
    const NTSTATUS status =
        ::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), piece, 0);
    if (!BCRYPT_SUCCESS(status)) return fail(statusText(what, status));
    data.remove_prefix(piece);
  }
  return {};
}

Result<std::string> finishHash(BCRYPT_HASH_HANDLE hash, std::string_view what) {
  // BCryptFinishHash wants the output length to equal the digest length exactly, so the string is
  // sized beforehand.
  std::string out(kSha256Bytes, '\0');
  const NTSTATUS status =
      ::BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(out.size()), 0);
  if (!BCRYPT_SUCCESS(status)) return fail(statusText(what, status));
  return out;
}

}  // namespace

struct Sha256::State {
  UniqueHash hash;
};

// Moving leaves the source with a null state_, which update() and final() would dereference; a
// moved-from object may only be destroyed or assigned.
Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Result<Sha256> Sha256::create() {
  const Provider& provider = sha256Provider();
  if (provider.handle == nullptr) return fail(statusText("SHA-256 is not available", provider.status));
  // No hash object buffer: BCrypt allocates the object itself (Windows 7 and later).
  BCRYPT_HASH_HANDLE hash = nullptr;
  const NTSTATUS status = ::BCryptCreateHash(provider.handle, &hash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) return fail(statusText("SHA-256 is not available", status));
  auto state = std::make_unique<State>();
  state->hash.reset(hash);
  return Sha256(std::move(state));
}

Status Sha256::update(std::string_view data) {
  return hashData(state_->hash.get(), data, "SHA-256 failed");
}

Result<std::string> Sha256::final() {
  return finishHash(state_->hash.get(), "SHA-256 failed");
}

Result<std::string> hmacSha256(std::string_view key, std::string_view message) {
  const Provider& provider = hmacSha256Provider();
  if (provider.handle == nullptr) return fail(statusText("HMAC-SHA256 is not available", provider.status));
  // The length is narrowed to ULONG below; without this test a longer key would be cut silently
  // and give a wrong MAC.
  if (key.size() > ULONG_MAX) return fail("HMAC-SHA256: key too long");
  BCRYPT_HASH_HANDLE raw = nullptr;
  const NTSTATUS status = ::BCryptCreateHash(provider.handle, &raw, nullptr, 0,
                                             reinterpret_cast<PUCHAR>(const_cast<char*>(key.data())),
                                             static_cast<ULONG>(key.size()), 0);
  if (!BCRYPT_SUCCESS(status)) return fail(statusText("HMAC-SHA256 failed", status));
  // Owned before any data is hashed, so the handle is destroyed on the failure return as well as
  // on success.
  UniqueHash hash(raw);
  if (auto st = hashData(hash.get(), message, "HMAC-SHA256 failed"); !st) return fail(st.error());
  return finishHash(hash.get(), "HMAC-SHA256 failed");
}

Status decryptAes128Cbc(std::span<char> data, std::string_view key, std::string_view iv) {
  // Checked before the provider is touched, so bad lengths are reported as such even where AES is
  // unavailable.
  if (key.size() != kAes128KeyBytes || iv.size() != kAesBlockBytes || data.size() % kAesBlockBytes != 0)
    return fail("AES-128-CBC: bad key, IV or data length");
  if (data.empty()) return {};
  const Provider& provider = aesCbcProvider();
  if (provider.handle == nullptr)
    return fail(statusText("AES-128 decryption is not available", provider.status));
  BCRYPT_KEY_HANDLE raw = nullptr;
  NTSTATUS status = ::BCryptGenerateSymmetricKey(provider.handle, &raw, nullptr, 0,
                                                 reinterpret_cast<PUCHAR>(const_cast<char*>(key.data())),
                                                 static_cast<ULONG>(key.size()), 0);
  if (!BCRYPT_SUCCESS(status)) return fail(statusText("AES-128 decryption is not available", status));
  // The key object lives until return and serves all the pieces.
  std::unique_ptr<void, KeyDestroy> aesKey(raw);
  // BCryptDecrypt leaves the last ciphertext block in the vector, so the pieces chain as one input would.
  unsigned char vector[kAesBlockBytes];
  // A private copy, because BCryptDecrypt writes to the vector and the caller's iv is read-only.
  std::copy(iv.begin(), iv.end(), vector);
  // Must be a multiple of 16 as well as fit a ULONG. ULONG_MAX, good enough for hashing, would
  // leave 15 bytes of a split block, whereas 1 GiB ends on a block boundary.
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  auto* bytes = reinterpret_cast<PUCHAR>(data.data());
  for (std::size_t done = 0; done < data.size();) {
    const ULONG piece = static_cast<ULONG>(std::min(kPiece, data.size() - done));
    ULONG written = 0;
    // No BCRYPT_BLOCK_PADDING: whole blocks in, whole blocks out, in place.
    status = ::BCryptDecrypt(aesKey.get(), bytes + done, piece, nullptr, vector, sizeof vector, bytes + done,
                             piece, &written, 0);
    if (!BCRYPT_SUCCESS(status) || written != piece)
      return fail(statusText("AES-128 decryption failed", status));
    // Reached only when the whole piece was written, so done stays on a block boundary and the
    // loop ends exactly at data.size().
    done += piece;
  }
  return {};
}

}  // namespace marrowlight::platform
