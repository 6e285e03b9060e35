// The platform's published callback sample, and an independent check of our encrypted replies
// through the openssl command.
#pragma once

#include <string>
#include <string_view>

namespace support {

// The published sample: account settings, one encrypted text message and its query.
namespace wxsample {
inline const std::string kToken = "spamtest";
inline const std::string kAESKey = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
inline const std::string kAppID = "wx2c2769f8efd9abc2";
inline const std::string kTimestamp = "1409735669";
inline const std::string kNonce = "1320562132";
inline const std::string kSignature = "16120ec1b8dbb870f510d87ce6bc2463eae6ca1a";
inline const std::string kMsgSignature = "5d197aaffba7e9b25a30732f161a50dee96bd5fa";
inline const std::string kEncrypt =
    "hyzAe4OzmOMbd6TvGdIOO6uBmdJoD0Fk53REIHvxYtJlE2B655HuD0m8KUePWB3+LrPXo87wzQ1QLvbeUgmBM4x6F8PG"
    "HQHFVAFmOD2LdJF9FrXpbUAh0B5GIItb52sn896wVsMSHGuPE328HnRGBcrS7C41IzDWyWNlZkyyXwon8T332jisa+h6"
    "tEDYsVticbSnyU8dKOIbgU6ux5VTjg3yt+WGzjlpKn6NPhRjpA912xMezR4kw6KWwMrCVKSVCZciVGCgavjIQ6X8tCOp"
    "3yZbGpy0VxpAe+77TszTfRd5RJSVO/HTnifJpXgCSUdUue1v6h0EIBYYI1BD1DlD+C0CR8e6OewpusjZ4uBl9FyJvnhv"
    "Ql+q5rv1ixrcpCumEPo5MJSgM9ehVsNPfUM669WuMyVWQLCzpu9GhglF2PE=";
// Who sent the sample, and to which account.
inline const std::string kFollower = "oyORnuP8q7ou2gfYjqLzSIWZf0rs";
inline const std::string kSampleAccount = "gh_10f6c3c3ac5a";
}  // namespace wxsample

// A plain text message callback from a follower to the account.
std::string TextCallback(const std::string& account, const std::string& from,
                         const std::string& content,
                         const std::string& msgID = "6054768590064713728");
// An event callback; its sender, time and kind tell one event from another.
std::string EventCallback(const std::string& account, const std::string& from,
                          const std::string& event, const std::string& key,
                          const std::string& createTime = "1700000000");

// Lower-case hex of bytes.
std::string Hex(std::string_view bytes);

// AES-256-CBC without cipher padding by the openssl command, with Base64 on the ciphertext
// side; the key is the 32 bytes of the EncodingAESKey aesKey (decoded here, not by the system),
// the IV its first 16 bytes. Throws when openssl fails.
std::string OpenSSLAES(bool encrypt, const std::string& input, const std::string& aesKey);

// Opens an encrypted reply with the openssl command, checks its frame (an alphanumeric
// 16-byte prefix, the length, appID at the end, the padding) as test expectations, and gives
// the message.
std::string OpenReply(const std::string& encrypt, const std::string& aesKey,
                      const std::string& appID);

}  // namespace support
