// The API keys of the notice API ([[api.keys]]): with keys set, every notice route asks for
// "Authorization: Bearer TOKEN", TOKEN being the secret whose SHA-256 a key holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notice/config/config.h"

namespace notice::server {

class APIKeys {
 public:
  // keys as the configuration holds them (checked by config::CheckRequired).
  explicit APIKeys(const std::vector<config::APIKey>& keys);

  // Whether keys are set: without, every request is admitted.
  bool On() const { return !keys_.empty(); }
  // The name of the key whose token authorization (an Authorization header's value) carries;
  // none when it carries none, or not one of the keys'. The comparison takes the same time
  // wherever the tokens differ, and whatever their lengths.
  std::optional<std::string> Admit(std::string_view authorization) const;

 private:
  struct Key {
    std::string name;
    std::string digest;  // the 32 bytes of the token's SHA-256
  };
  std::vector<Key> keys_;
};

}  // namespace notice::server
