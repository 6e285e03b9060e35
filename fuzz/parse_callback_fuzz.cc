// Callback parsing: arbitrary bodies, Encrypt texts, ciphertexts and decrypted messages. Never a
// crash; at most one of record and error; an error always has a text.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/log/log.h"
#include "web/client.h"
#include "wx/account.h"
#include "wx/crypto.h"

namespace {

namespace notice = wx;
namespace wechat = wx;

constexpr char kAESKey[] = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
constexpr char kAppID[] = "wx2c2769f8efd9abc2";

std::string envelope(std::string_view encrypt) {
  return "<xml><Encrypt><![CDATA[" + std::string(encrypt) + "]]></Encrypt></xml>";
}

// The fuzzer's own client, made once by LLVMFuzzerInitialize.
struct Client {
  base::log::Logger log;
  web::Client http{log};
  notice::Account account{{kAppID, "", "spamtest", kAESKey, ""}, http, log};
};
Client* client = nullptr;

void check(std::string_view body) {
  auto r = client->account.ParseCallback(body);
  if (!r.ok() && r.status().message().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The client shows every callback body on standard output: keep the fuzzer's log small.
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  client = new Client();  // for the fuzzer's whole life
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const std::string key = *wechat::DecodeAESKey(kAESKey);
  switch (data[0] % 4) {
    case 0:  // the body as it came
      check(in);
      break;
    case 1:  // an Encrypt text
      check(envelope(in));
      break;
    case 2:  // a well-encrypted message: the decrypted text is parsed
      check(envelope(*wechat::Encrypt(key, "0123456789abcdef", in, kAppID)));
      break;
    case 3: {  // any ciphertext, checked for its padding, length and AppID
      std::string cipher(in.substr(0, in.size() / 16 * 16));
      static constexpr char kB64[] =
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      std::string b64;
      for (size_t i = 0; i < cipher.size(); i += 3) {
        uint32_t n = uint32_t(uint8_t(cipher[i])) << 16;
        if (i + 1 < cipher.size()) n |= uint32_t(uint8_t(cipher[i + 1])) << 8;
        if (i + 2 < cipher.size()) n |= uint8_t(cipher[i + 2]);
        b64 += kB64[n >> 18];
        b64 += kB64[(n >> 12) & 63];
        b64 += i + 1 < cipher.size() ? kB64[(n >> 6) & 63] : '=';
        b64 += i + 2 < cipher.size() ? kB64[n & 63] : '=';
      }
      check(envelope(b64));
      break;
    }
  }
  return 0;
}
