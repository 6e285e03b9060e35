/*
 * Packs a message with a random prefix, its length and an AppID into one padded text, enciphers it
 * and writes it as Base64, and undoes each step in reverse. Encrypt and Decrypt both go through
 * the one Cipher helper, which checks the key and block size; the key they take is the kind
 * DecodeAESKey yields. The signing functions and the random text stand apart and do not touch the
 * cipher. Nothing is kept between calls. Failures come back as a status, except that RandomAlnum
 * throws.
 */
#include "wx/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace wx {

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kIVSize = 16;
constexpr size_t kRandomSize = 16;
constexpr size_t kBlock = 32;  // the scheme pads to 32 bytes, not to the AES block

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using EncodeCtx = std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)>;

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Standard Base64 with its "=" fill, no line breaks.
std::string Base64Encode(std::string_view in) {
  // Four characters for each started group of three bytes: 64 bytes give 4 * 22 = 88.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), Bytes(in),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

// OpenSSL's streaming decoder: strict about the alphabet, lenient about trailing bits.
base::StatusOr<std::string> Base64Decode(std::string_view in) {
  // The length is passed to OpenSSL as an int below, so it must fit one.
  if (in.size() > INT_MAX / 2) return base::InvalidArgumentError("base64: input too long");
  EncodeCtx ctx(EVP_ENCODE_CTX_new(), EVP_ENCODE_CTX_free);
  if (!ctx) return base::InternalError("base64: out of memory");
  std::string out(in.size() / 4 * 3 + 3, '\0');
  int n = 0, tail = 0;
  EVP_DecodeInit(ctx.get());
  // Only a negative result is an error here: EVP_DecodeUpdate returns 0, not 1, once it has met
  // the end of the data, as after "=".
  if (EVP_DecodeUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, Bytes(in),
                       static_cast<int>(in.size())) < 0 ||
      EVP_DecodeFinal(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) < 0) {
    return base::InvalidArgumentError("base64: illegal data");
  }
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

// AES-256-CBC without cipher padding; in must be a whole number of AES blocks.
base::StatusOr<std::string> Cipher(bool encrypt, std::string_view key, std::string_view in) {
  if (key.size() != kKeySize) return base::InvalidArgumentError("aes: key is not 32 bytes");
  if (in.size() % 16 != 0 || in.size() > INT_MAX) {
    return base::InvalidArgumentError("aes: input is not a multiple of the block size");
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(in.size() + 16, '\0');
  int n = 0, tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The key is passed twice because its first 16 bytes also serve as the IV. Cipher padding must
  // be off in both directions: OpenSSL would otherwise add a block of its own when encrypting, and
  // reject pad lengths above 16 when decrypting.
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, Bytes(key), Bytes(key),
                        encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), o, &n, Bytes(in), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n, &tail) != 1) {
    return base::InvalidArgumentError("aes: cipher failed");
  }
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

}  // namespace

base::StatusOr<std::string> DecodeAESKey(std::string_view encodingAESKey) {
  // Checked here, since OpenSSL's decoder passes over white space and stops at "-".
  auto base64 = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  };
  if (encodingAESKey.size() != 43 ||
      !std::all_of(encodingAESKey.begin(), encodingAESKey.end(), base64)) {
    return base::InvalidArgumentError(
        "aes_key is not 43 characters of the standard Base64 alphabet");
  }
  // 43 characters carry 258 bits, the 256 of the key and two left over; the "=" completes the last
  // group of four.
  auto key = Base64Decode(std::string(encodingAESKey) + "=");
  if (!key.ok() || key->size() != kKeySize) {
    return base::InvalidArgumentError("aes_key does not decode to a 32-byte key");
  }
  return key;
}

base::StatusOr<std::string> Encrypt(std::string_view key, std::string_view random,
                                    std::string_view message, std::string_view appID) {
  if (random.size() != kRandomSize)
    return base::InvalidArgumentError("aes: random is not 16 bytes");
  // The length travels in four bytes, so a larger size would be cut short without notice.
  if (message.size() > UINT32_MAX) return base::InvalidArgumentError("aes: message too long");
  auto len = static_cast<uint32_t>(message.size());
  std::string plain(random);
  // High byte first: a length of 300 is written as 0, 0, 1, 44.
  plain += static_cast<char>(len >> 24);
  plain += static_cast<char>(len >> 16);
  plain += static_cast<char>(len >> 8);
  plain += static_cast<char>(len);
  plain += message;
  plain += appID;
  // 43 bytes get 21 more to reach 64. A text already at a multiple of 32 gets a full 32, so the
  // last byte is a pad length in every case and Decrypt can rely on it.
  size_t pad = kBlock - plain.size() % kBlock;
  plain.append(pad, static_cast<char>(pad));
  auto cipher = Cipher(true, key, plain);
  if (!cipher.ok()) return cipher;
  return Base64Encode(*cipher);
}

base::StatusOr<std::string> Decrypt(std::string_view key, std::string_view encrypted,
                                    std::string_view appID) {
  auto cipher = Base64Decode(encrypted);
  if (!cipher.ok()) return cipher;
  // Zero bytes would pass Cipher's block check and leave back() below with nothing to read.
  if (cipher->empty()) return base::InvalidArgumentError("aes: empty ciphertext");
  auto plain = Cipher(false, key, *cipher);
  if (!plain.ok()) return plain;
  std::string_view p = *plain;
  size_t pad = static_cast<unsigned char>(p.back());
  if (pad < 1 || pad > kBlock || pad > p.size())
    return base::InvalidArgumentError("aes: bad padding");
  p.remove_suffix(pad);
  // The prefix and the length field take 20 bytes, which must be there before they are cut off and
  // indexed.
  if (p.size() < kRandomSize + 4) return base::InvalidArgumentError("aes: plaintext too short");
  p.remove_prefix(kRandomSize);
  // Each byte goes through unsigned char, since a plain char of 0x80 or more could be
  // sign-extended and spoil the sum.
  size_t len = (size_t{static_cast<unsigned char>(p[0])} << 24) |
               (size_t{static_cast<unsigned char>(p[1])} << 16) |
               (size_t{static_cast<unsigned char>(p[2])} << 8) | static_cast<unsigned char>(p[3]);
  p.remove_prefix(4);
  // Must come before substr(len), which throws when len is past the end.
  if (len > p.size()) return base::InvalidArgumentError("aes: message length beyond the plaintext");
  // All that follows the message must equal appID, so extra bytes after it fail too.
  if (p.substr(len) != appID)
    return base::InvalidArgumentError("aes: message is for another AppID");
  return std::string(p.substr(0, len));
}

std::string Signature(std::initializer_list<std::string_view> texts) {
  std::vector<std::string_view> sorted(texts);
  // Sorting makes the order of the arguments irrelevant: "b", "a", "10" are hashed as "10ab".
  std::sort(sorted.begin(), sorted.end());  // char_traits<char> compares bytes as unsigned
  std::string joined;
  for (auto t : sorted) joined += t;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(Bytes(joined), joined.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : digest) {
    hex += kHex[c >> 4];
    hex += kHex[c & 0xF];
  }
  return hex;
}

bool SignatureEqual(std::string_view a, std::string_view b) {
  // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both. Letter case
  // counts, so a signature in upper-case hex does not match one from Signature.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string RandomAlnum(size_t n) {
  static constexpr std::string_view kAlnum =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  unsigned char buf[64];
  // Each round draws 64 bytes and skips the unusable ones, so even a short text may need another
  // round; n of 0 draws nothing.
  while (out.size() < n) {
    if (RAND_bytes(buf, sizeof buf) != 1) throw std::runtime_error("no random bytes available");
    for (unsigned char c : buf) {
      // 248 = 4 * 62: drawing below it keeps every character equally likely.
      if (c < 248 && out.size() < n) out += kAlnum[c % kAlnum.size()];
    }
  }
  return out;
}

}  // namespace wx
