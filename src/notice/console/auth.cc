#include "notice/console/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <vector>

#include "web/authorization.h"

namespace notice::console {
namespace {

std::string sha256(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// The bytes of standard Base64 text with its padding; none for anything else.
bool decodeBase64(std::string_view text, std::string& out) {
  if (text.empty() || text.size() % 4 != 0) return false;
  std::vector<unsigned char> buf(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(buf.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.assign(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n) - pad);
  return true;
}

}  // namespace

Login::Login(std::string_view user, std::string_view password)
    : digest_(sha256(std::string(user) + ":" + std::string(password))) {}

bool Login::Admits(std::string_view authorization) const {
  // "Basic", then the Base64 of "user:password".
  std::optional<std::string_view> encoded = web::Credentials(authorization, "Basic");
  std::string credentials;
  if (!encoded || !decodeBase64(*encoded, credentials)) return false;
  // Digests of equal length, compared in constant time: neither where the texts differ nor
  // the password's length shows in the time taken.
  const std::string given = sha256(credentials);
  return CRYPTO_memcmp(given.data(), digest_.data(), digest_.size()) == 0;
}

}  // namespace notice::console
