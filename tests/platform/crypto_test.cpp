#include "platform/crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace marrowlight::platform {
namespace {

std::string unhex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return bytes;
}

std::string sha256(std::string_view input) {
  auto digest = Sha256::create();
  EXPECT_TRUE(digest);
  EXPECT_TRUE(digest->update(input));
  auto out = digest->final();
  EXPECT_TRUE(out);
  return out ? *out : std::string();
}

// FIPS 180-2's examples and the digest of empty input.
TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256("abc"), unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_EQ(sha256(""), unhex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  EXPECT_EQ(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            unhex("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"));
}

// Input in pieces of every size gives the digest of the whole: a million 'a' (FIPS 180-2) fed in uneven
// pieces, some empty.
TEST(Sha256, PiecesMakeTheWhole) {
  auto digest = Sha256::create();
  ASSERT_TRUE(digest);
  const std::string as(1000, 'a');
  std::size_t total = 0;
  for (std::size_t step = 0; total < 1'000'000; ++step) {
    const std::size_t piece = std::min<std::size_t>((step * 7) % 1000, 1'000'000 - total);
    ASSERT_TRUE(digest->update(std::string_view(as).substr(0, piece)));
    total += piece;
  }
  auto out = digest->final();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, unhex("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"));

  // A moved digest goes on where it was.
  auto first = Sha256::create();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->update("a"));
  Sha256 moved = std::move(*first);
  ASSERT_TRUE(moved.update("bc"));
  EXPECT_EQ(*moved.final(), unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

// RFC 4231: test case 2 (a key shorter than the block) and 6 (a key longer than the block, hashed first).
TEST(HmacSha256, Rfc4231) {
  auto mac = hmacSha256("Jefe", "what do ya want for nothing?");
  ASSERT_TRUE(mac);
  EXPECT_EQ(*mac, unhex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));

  mac = hmacSha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First");
  ASSERT_TRUE(mac);
  EXPECT_EQ(*mac, unhex("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"));
}

// NIST SP 800-38A F.2.2 (CBC-AES128.Decrypt): four blocks at once, in place, and each block on its own
// with the previous ciphertext block as its IV.
TEST(DecryptAes128Cbc, Sp800_38A) {
  const std::string key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
  const std::string iv = unhex("000102030405060708090a0b0c0d0e0f");
  const std::string cipher = unhex(
      "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
      "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
  const std::string plain = unhex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");

  std::string data = cipher;
  ASSERT_TRUE(decryptAes128Cbc(data, key, iv));
  EXPECT_EQ(data, plain);

  for (std::size_t block = 0; block < 4; ++block) {
    std::string one = cipher.substr(block * 16, 16);
    const std::string vector = block == 0 ? iv : cipher.substr((block - 1) * 16, 16);
    ASSERT_TRUE(decryptAes128Cbc(one, key, vector)) << block;
    EXPECT_EQ(one, plain.substr(block * 16, 16)) << block;
  }
}

TEST(DecryptAes128Cbc, RefusesWrongLengths) {
  const std::string key(16, 'k');
  const std::string iv(16, 'i');
  std::string empty;
  EXPECT_TRUE(decryptAes128Cbc(empty, key, iv));
  std::string partial(17, 'x');
  EXPECT_FALSE(decryptAes128Cbc(partial, key, iv));
  EXPECT_EQ(partial, std::string(17, 'x'));
  std::string block(16, 'x');
  EXPECT_FALSE(decryptAes128Cbc(block, key.substr(1), iv));
  EXPECT_FALSE(decryptAes128Cbc(block, key, iv.substr(1)));
  EXPECT_EQ(block, std::string(16, 'x'));
}

TEST(EqualSecret, EveryByteCounts) {
  EXPECT_TRUE(equalSecret("", ""));
  EXPECT_TRUE(equalSecret(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(equalSecret("abc", "abd"));
  EXPECT_FALSE(equalSecret("xbc", "abc"));
  EXPECT_FALSE(equalSecret("abc", "abcd"));
  EXPECT_FALSE(equalSecret(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace marrowlight::platform
