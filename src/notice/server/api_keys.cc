#include "notice/server/api_keys.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "web/authorization.h"

namespace notice::server {
namespace {

std::string sha256(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

int hexDigit(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

}  // namespace

APIKeys::APIKeys(const std::vector<config::APIKey>& keys) {
  for (const config::APIKey& k : keys) {
    std::string digest;
    for (size_t i = 0; i + 1 < k.SHA256.size(); i += 2) {
      digest += static_cast<char>(hexDigit(k.SHA256[i]) * 16 + hexDigit(k.SHA256[i + 1]));
    }
    keys_.push_back({k.Name, std::move(digest)});
  }
}

std::optional<std::string> APIKeys::Admit(std::string_view authorization) const {
  std::optional<std::string_view> token = web::Credentials(authorization, "Bearer");
  if (!token) return std::nullopt;
  // Digests of equal length, each key's compared: neither where the tokens differ, nor their
  // lengths, nor which key matched shows in the time taken.
  const std::string given = sha256(*token);
  const Key* found = nullptr;
  for (const Key& k : keys_) {
    if (CRYPTO_memcmp(given.data(), k.digest.data(), given.size()) == 0) found = &k;
  }
  if (!found) return std::nullopt;
  return found->name;
}

}  // namespace notice::server
