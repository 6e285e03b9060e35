/*
 * Checks the cryptography of the callback channel from both ends: published samples fix the exact
 * ciphertext and signatures, and round trips show that Decrypt undoes Encrypt. Malformed input is
 * made by laying out a plaintext by hand with Plain and encrypting it with RawEncrypt, which calls
 * OpenSSL directly and so can produce padding and lengths that Encrypt would not. The result
 * decrypts cleanly at the cipher level, which leaves the refusal to Decrypt's own checks of
 * padding, length and AppID. Key decoding, signature comparison and random text are tested
 * separately.
 */
#include "wx/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <set>
#include <string>

#include "support/wx_sample.h"
#include "wx/xml.h"

namespace {

using namespace wx;

// The platform's published sample.
const std::string& kAESKey = support::wxsample::kAESKey;
// A reference, not a copy, to the shared sample, which must outlive the tests that use it.
const std::string& kVector1Encrypt = support::wxsample::kEncrypt;

// Reports the decoding error before the dereference, so a bad sample key shows its reason in the
// test output.
std::string Key() {
  auto key = DecodeAESKey(kAESKey);
  EXPECT_TRUE(key.ok()) << key.status().message();
  return (*key);
}

// Encrypts a hand-made plaintext with OpenSSL directly, to build malformed but decryptable input.
std::string RawEncrypt(const std::string& key, const std::string& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  // The key pointer is passed again as the IV, of which CBC reads 16 bytes: the IV is the first
  // half of the 32-byte key.
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k, k);
  // With OpenSSL's padding off the pad bytes in plain reach the ciphertext untouched. In return
  // plain must be a multiple of 16 bytes long; the callers here pass 64.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::string out(plain.size() + 32, '\0');
  int n = 0, tail = 0;
  auto o = reinterpret_cast<unsigned char*>(out.data());
  EVP_EncryptUpdate(ctx, o, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, o + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(n + tail);
  // Has room for the NUL that EVP_EncodeBlock appends but does not count.
  std::string b64(4 * ((out.size() + 2) / 3) + 1, '\0');
  b64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                             reinterpret_cast<const unsigned char*>(out.data()),
                             static_cast<int>(out.size())));
  return b64;
}

// 16 random bytes, the big-endian length, the message, the AppID; padded to 64 bytes with pad.
std::string Plain(uint32_t length, const std::string& rest, int pad) {
  std::string p(16, 'r');
  // Most significant byte first: length 1000 is 0x3E8 and becomes 00 00 03 E8.
  p += static_cast<char>(length >> 24);
  p += static_cast<char>(length >> 16);
  p += static_cast<char>(length >> 8);
  p += static_cast<char>(length);
  p += rest;
  // The fill repeats pad but does not depend on it. The text "abc" plus an 18-byte AppID ends at
  // 16 + 4 + 3 + 18 = 41, so 23 bytes are filled and 23 is the one correct pad value.
  p.resize(64, static_cast<char>(pad));
  return p;
}

TEST(Crypto, Vector1DecryptsAndItsSignaturesVerify) {
  auto msg = Decrypt(Key(), kVector1Encrypt, "wx2c2769f8efd9abc2");
  ASSERT_TRUE(msg.ok()) << msg.status().message();
  auto fields = ReadXML((*msg));
  ASSERT_TRUE(fields.ok()) << fields.status().message();
  EXPECT_EQ((*fields)["MsgType"], "text");
  EXPECT_EQ((*fields)["Content"], "abcdteT");
  EXPECT_EQ((*fields)["MsgId"], "6054768590064713728");

  // With the ciphertext among the inputs this is the msg_signature; without it, as in the next
  // check, it is the signature of the query alone.
  EXPECT_EQ(Signature({"spamtest", "1409735669", "1320562132", kVector1Encrypt}),
            "5d197aaffba7e9b25a30732f161a50dee96bd5fa");
  EXPECT_EQ(Signature({"spamtest", "1409735669", "1320562132"}),
            "16120ec1b8dbb870f510d87ce6bc2463eae6ca1a");
  // The order of the inputs does not matter: they are sorted.
  EXPECT_EQ(Signature({"1320562132", "spamtest", "1409735669"}),
            "16120ec1b8dbb870f510d87ce6bc2463eae6ca1a");
}

TEST(Crypto, Vector2EncryptsWithAFixedPrefix) {
  const std::string message = "我是中文abcd123";
  // The fixed prefix replaces the random one, so the output can be compared with a literal. The
  // message is 19 bytes in UTF-8, which makes 16 + 4 + 19 + 18 = 57, padded to 64 bytes or 88
  // Base64 characters.
  auto enc = Encrypt(Key(), "aaaabbbbccccdddd", message, "wxb11529c136998cb6");
  ASSERT_TRUE(enc.ok()) << enc.status().message();
  EXPECT_EQ(*enc,
            "jn1L23DB+6ELqJ+6bruv21Y6MD7KeIfP82D6gU39rmkgczbWwt5+3bnyg5K55bgVtVzd832WzZGMhkP72vVOfg"
            "==");
  auto back = Decrypt(Key(), *enc, "wxb11529c136998cb6");
  EXPECT_TRUE(back.ok());
  EXPECT_EQ((*back), message);
}

TEST(Crypto, PaddingFillsToAMultipleOf32) {
  // 16 + 4 + message + 18-byte AppID: a 30-byte message fills 68 bytes, padded to 96; a 42-byte
  // message fills exactly 80, which still gets padding, up to 96.
  for (size_t len : {0, 10, 30, 42, 44}) {
    std::string msg(len, 'm');
    auto enc = Encrypt(Key(), "0123456789abcdef", msg, "wx2c2769f8efd9abc2");
    ASSERT_TRUE(enc.ok());
    // Works out the ciphertext size from the Base64 text: 88 characters ending in "==" give 66 - 2
    // = 64 bytes.
    size_t cipherLen = enc->size() / 4 * 3 - std::count(enc->begin(), enc->end(), '=');
    EXPECT_EQ(cipherLen % 32, 0u) << len;
    // Strictly greater, so at least one pad byte must be present.
    EXPECT_GT(cipherLen, 16 + 4 + len + 18) << len;
    EXPECT_EQ(*Decrypt(Key(), *enc, "wx2c2769f8efd9abc2"), msg);
  }
}

TEST(Crypto, MalformedInputIsAnErrorNotACrash) {
  const std::string key = Key();
  const std::string app = "wx2c2769f8efd9abc2";
  // "AAAAAAAAAAAAAA==" is 10 bytes, less than one block. Taking 32 pad bytes from the "eats
  // everything" case leaves 32 'x' bytes, whose length field then reads 0x78787878, far past the
  // text. Length 0xFFFFFFFF would wrap in 32-bit arithmetic: adding the 20 header bytes gives 19,
  // which looks as if it fits.
  struct Case {
    std::string name, encrypted;
  } cases[] = {
      {"empty", ""},
      {"not base64", "!!!!not*base64"},
      {"not whole blocks", "AAAAAAAAAAAAAA=="},
      {"pad byte 0", RawEncrypt(key, Plain(3, "abc" + app, 0))},
      {"pad byte 33", RawEncrypt(key, Plain(3, "abc" + app, 33))},
      {"padding eats everything", RawEncrypt(key, std::string(32, 'x') + std::string(32, 32))},
      {"length beyond the text", RawEncrypt(key, Plain(1000, "abc" + app, 23))},
      {"length 0xFFFFFFFF", RawEncrypt(key, Plain(0xFFFFFFFF, "abc" + app, 23))},
      {"another AppID", RawEncrypt(key, Plain(3, "abcwx0000000000000000", 23))},
      {"no AppID", RawEncrypt(key, Plain(3, "abc", 41))},
      {"truncated vector", std::string(kVector1Encrypt.substr(0, 100))},
  };
  for (const auto& c : cases) {
    auto r = Decrypt(key, c.encrypted, app);
    EXPECT_FALSE(r.ok()) << c.name;
  }
  // The well-formed control case of the same construction decrypts.
  EXPECT_EQ(*Decrypt(key, RawEncrypt(key, Plain(3, "abc" + app, 23)), app), "abc");
  // A wrong key length is refused by both directions.
  EXPECT_FALSE(Decrypt("short", kVector1Encrypt, app).ok());
  // The prefix and message are valid here, so the key is the only reason to refuse.
  EXPECT_FALSE(Encrypt("short", "aaaabbbbccccdddd", "m", app).ok());
}

TEST(Crypto, AESKeyDecoding) {
  EXPECT_EQ(Key().size(), 32u);
  // The canonical form of the sample key's last character decodes to the same bytes.
  EXPECT_EQ(*DecodeAESKey("abcdefghijklmnopqrstuvwxyz0123456789ABCDEFE"), Key());
  // Both the length and each character count: some entries have the wrong length, others have 43
  // characters with one outside the Base64 alphabet or a '=' already in place.
  for (std::string bad : {"", "short", "abcdefghijklmnopqrstuvwxyz0123456789ABCDE*",
                          // characters OpenSSL's decoder would pass over or stop at
                          "abcdefghijklmnopqrstuvwxyz0123456789ABCD-FG",
                          "abcdefghijklmnopqrstuvwxyz0123456789ABC EFG",
                          "abcdefghijklmnopqrstuvwxyz0123456789ABCDEF=",  // 43 with the fill
                          "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGH"}) {
    EXPECT_FALSE(DecodeAESKey(bad).ok()) << bad;
  }
}

TEST(Crypto, SignatureComparisonAndRandomText) {
  EXPECT_TRUE(SignatureEqual("5d197a", "5d197a"));
  // Hex digits are compared as bytes, so case matters; the next two checks cover a prefix and an
  // empty side.
  EXPECT_FALSE(SignatureEqual("5d197a", "5D197A"));
  EXPECT_FALSE(SignatureEqual("5d197a", "5d197"));
  EXPECT_FALSE(SignatureEqual("", "5"));

  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string r = RandomAlnum(16);
    ASSERT_EQ(r.size(), 16u);
    for (char c : r) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << r;
    seen.insert(r);
  }
  // With 16 characters drawn from 62 a repeat within 50 draws is practically impossible, so a
  // duplicate points to a generator that repeats itself.
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
