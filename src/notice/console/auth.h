// HTTP Basic authentication of the console.
#pragma once

#include <string>
#include <string_view>

namespace notice::console {

// The challenge of an answer 401, byte for byte.
inline constexpr std::string_view kChallenge = "Basic realm=\"notice console\"";

class Login {
 public:
  Login(std::string_view user, std::string_view password);

  // Whether authorization (an Authorization header's value) carries the user and password.
  // The comparison takes the same time wherever the two differ, and whatever their lengths.
  bool Admits(std::string_view authorization) const;

 private:
  std::string digest_;  // SHA-256 of "user:password"
};

}  // namespace notice::console
