// The callback channel's message encryption and the SHA-1 signatures of the platform.
//
// Encrypted text: AES-256-CBC without cipher padding, key = Base64(EncodingAESKey + "="), IV =
// the first 16 key bytes, over 16 random bytes | 4-byte big-endian message length | message |
// AppID, padded to a multiple of 32 bytes with bytes holding the pad length (1 to 32).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/status.h"

namespace wx {

// The 32-byte key of an EncodingAESKey: exactly 43 characters of the standard Base64 alphabet
// (A-Z, a-z, 0-9, "+", "/"). Lenient about non-zero trailing bits, as the platform's own keys
// need.
base::StatusOr<std::string> DecodeAESKey(std::string_view encodingAESKey);

// Encrypts message for appID with the 16-byte random prefix; the Base64 text of the cipher.
// key must be 32 bytes and random 16 bytes.
base::StatusOr<std::string> Encrypt(std::string_view key, std::string_view random,
                                    std::string_view message, std::string_view appID);

// Decrypts the Base64 text encrypted; the message, provided the text is well formed and closed
// by appID. Any malformed input is an error, never a crash.
base::StatusOr<std::string> Decrypt(std::string_view key, std::string_view encrypted,
                                    std::string_view appID);

// The lower-case hex SHA-1 of the texts sorted bytewise and joined without separator.
std::string Signature(std::initializer_list<std::string_view> texts);

// Whether two signatures are equal, in time that does not depend on where they differ.
bool SignatureEqual(std::string_view a, std::string_view b);

// n characters drawn uniformly at random from the 62 ASCII letters and digits.
std::string RandomAlnum(size_t n);

}  // namespace wx
