/*
 * Builds callback XML and decrypts replies for tests. OpenReply passes the Base64 text to
 * OpenSSLAES, which decodes the key, hands the data to the openssl program through a temporary
 * file and returns its output; OpenReply then strips the padding and cuts out the message.
 * Mismatches in the frame are recorded as test failures, while sizes that would break the slicing
 * throw.
 */
#include "support/wx_sample.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/process.h"

namespace support {

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::string OpenSSLAES(bool encrypt, const std::string& input, const std::string& aesKey) {
  // A 43-character key needs one "=" to reach 44, a multiple of four. EVP_DecodeBlock counts the
  // padding as a zero byte and returns 33, of which the first 32 are the key.
  std::string b64 = aesKey + "=";
  unsigned char key[64];
  int n = EVP_DecodeBlock(key, reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  if (n < 32) throw std::runtime_error("bad EncodingAESKey");
  std::string keyHex = Hex(std::string_view(reinterpret_cast<char*>(key), 32));

  auto dir = std::filesystem::temp_directory_path() / ("openssl-aes." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string in = (dir / "in").string();
  // Plaintext gets no newline: it would be encrypted too, and -nopad demands a multiple of 16
  // bytes.
  std::ofstream(in, std::ios::binary) << input << (encrypt ? "" : "\n");
  support::ProcessResult r = support::RunProcess({"/usr/bin/openssl", "enc", encrypt ? "-e" : "-d",
                                                  "-aes-256-cbc", "-nopad", "-a", "-A", "-K",
                                                  keyHex, "-iv", keyHex.substr(0, 32), "-in", in});
  std::filesystem::remove_all(dir);
  if (r.exitCode != 0) throw std::runtime_error("openssl enc: " + r.err);
  std::string out = r.out;
  // Only Base64 output may be trimmed. Decrypted text can end in newline bytes that are its
  // padding: a pad of 10 is ten bytes of 0x0A.
  if (encrypt) {
    while (!out.empty() && out.back() == '\n') out.pop_back();
  }
  return out;
}

std::string OpenReply(const std::string& encrypt, const std::string& aesKey,
                      const std::string& appID) {
  std::string plain = OpenSSLAES(false, encrypt, aesKey);
  EXPECT_EQ(plain.size() % 32, 0u);
  if (plain.size() < 20) throw std::runtime_error("reply too short");
  size_t pad = static_cast<unsigned char>(plain.back());
  EXPECT_TRUE(pad >= 1 && pad <= 32) << pad;
  // The 20 bytes are the prefix and the length field; the size check above keeps this subtraction
  // from wrapping.
  if (pad < 1 || pad > plain.size() - 20) throw std::runtime_error("bad padding");
  EXPECT_EQ(plain.substr(plain.size() - pad), std::string(pad, static_cast<char>(pad)));
  plain.resize(plain.size() - pad);
  for (char ch : plain.substr(0, 16)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)));
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(plain[i])); };
  // The length is big-endian: bytes 0, 0, 1, 2 give 258.
  uint32_t n = b(16) << 24 | b(17) << 16 | b(18) << 8 | b(19);
  EXPECT_EQ(plain.size(), 20 + size_t{n} + appID.size());
  // The expectation above does not stop the function, so this check keeps the slices below within
  // the text.
  if (plain.size() < 20 + size_t{n}) throw std::runtime_error("length beyond the reply");
  EXPECT_EQ(plain.substr(20 + n), appID);
  return plain.substr(20, n);
}

// Values are inserted as they are, so none may contain "]]>", which would end its CDATA section
// early.
std::string TextCallback(const std::string& account, const std::string& from,
                         const std::string& content, const std::string& msgID) {
  return "<xml><ToUserName><![CDATA[" + account + "]]></ToUserName><FromUserName><![CDATA[" + from +
         "]]></FromUserName><CreateTime>1700000000</CreateTime><MsgType><![CDATA[text]]></"
         "MsgType><Content><![CDATA[" +
         content + "]]></Content><MsgId>" + msgID + "</MsgId></xml>";
}

std::string EventCallback(const std::string& account, const std::string& from,
                          const std::string& event, const std::string& key,
                          const std::string& createTime) {
  return "<xml><ToUserName><![CDATA[" + account + "]]></ToUserName><FromUserName><![CDATA[" + from +
         "]]></FromUserName><CreateTime>" + createTime +
         "</CreateTime><MsgType><![CDATA[event]]></"
         "MsgType><Event><![CDATA[" +
         event + "]]></Event><EventKey><![CDATA[" + key + "]]></EventKey></xml>";
}

}  // namespace support
