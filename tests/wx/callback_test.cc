// The callback channel: parsing plain and encrypted callbacks, writing plain and encrypted
// replies, checking msg_signature.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/log/log.h"
#include "support/capture.h"
#include "support/process.h"
#include "support/wx_sample.h"
#include "web/client.h"
#include "wx/account.h"
#include "wx/crypto.h"
#include "wx/xml.h"

namespace {

namespace fs = std::filesystem;

using namespace support::wxsample;  // the published sample
// Holds both signature and msg_signature next to encrypt_type=aes, so the same query serves as a
// correctly signed callback and as a request for an encrypted reply.
const std::string kVectorQuery = "signature=" + kSignature + "&timestamp=" + kTimestamp +
                                 "&nonce=" + kNonce +
                                 "&encrypt_type=aes&msg_signature=" + kMsgSignature;

// Dereferences the decoded key without looking at its status, so kAESKey has to be decodable for
// the helpers and table entries built on it.
std::string Key() { return *wx::DecodeAESKey(kAESKey); }

// Puts encrypt into the CDATA section unchanged; Base64 text cannot contain "]]>", so it cannot
// close the section early. The envelope has no MsgType of its own, so a message type found after
// parsing must come from the decrypted XML.
std::string Envelope(const std::string& encrypt) {
  return "<xml><ToUserName><![CDATA[gh_1]]></ToUserName><Encrypt><![CDATA[" + encrypt +
         "]]></Encrypt></xml>";
}

// message encrypted for appID, then with the last pad byte of the plaintext turned into 0 by
// flipping the matching byte of the previous cipher block (CBC makes that exact).
std::string WithBadPadding(const std::string& message) {
  // The fixed 16-byte prefix has the length that the plainLen sum below counts as its first term.
  std::string b64 = *wx::Encrypt(Key(), "0123456789abcdef", message, kAppID);
  std::string raw(b64.size(), '\0');
  // The decoder writes three bytes for each four characters, so a buffer as long as the Base64
  // text is large enough. The returned count then trims it.
  raw.resize(EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                             reinterpret_cast<const unsigned char*>(b64.data()),
                             static_cast<int>(b64.size())));
  // EVP_DecodeBlock counts each trailing '=' as a zero byte. A 64-byte ciphertext is 88 characters
  // ending in "==" and decodes to 66 bytes, so the number of '=' has to be taken off, or the index
  // counted from the end below would hit the wrong byte.
  raw.resize(raw.size() - (b64.size() - b64.find_last_not_of('=') - 1));
  // Random prefix, four length bytes, message and AppID. The 34-byte message used in the table
  // with an 18-byte AppID gives 72, so pad is 32 - 72 % 32 = 24 and the padded text is 96 bytes
  // long.
  size_t plainLen = 16 + 4 + message.size() + kAppID.size();
  char pad = static_cast<char>(32 - plainLen % 32);
  // Cipher blocks are 16 bytes, so size - 17 is the last byte of the block before the final one.
  // In CBC that byte is XORed into the last plaintext byte, which holds pad, and pad ^ pad is 0.
  // With 96 bytes this is index 79.
  raw[raw.size() - 17] ^= pad;
  // One byte more than the Base64 text, because EVP_EncodeBlock also writes a terminating NUL; its
  // return value leaves the NUL out, and the resize drops it.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                             reinterpret_cast<const unsigned char*>(raw.data()),
                             static_cast<int>(raw.size())));
  return out;
}

// The members are initialised in the order they are declared: http is built from log, and acc from
// both, so this order must be kept. Each test gets a fresh set.
class Callback : public ::testing::Test {
 protected:
  base::log::Logger log;
  web::Client http{log};
  wx::Account acc{{kAppID, "secret", kToken, kAESKey, ""}, http, log};
};

// Runs each body through ParseCallback and compares the kind of result and one telling field.
// Mixed content is joined: "a", the CDATA "&b", "&amp;" and "c" give "a&b&c", and the first
// Content wins over the later "second". The truncated case keeps 64 Base64 characters, which is 48
// bytes or three whole cipher blocks, so it is not a partial block that makes it fail.
TEST_F(Callback, ParseCallbackTable) {
  const std::string text =
      "<xml><ToUserName><![CDATA[gh_1]]></ToUserName><FromUserName><![CDATA[o1]]></FromUserName>"
      "<CreateTime>1700000000</CreateTime><MsgType><![CDATA[text]]></MsgType>"
      "<Content><![CDATA[13800000000]]></Content><MsgId>42</MsgId></xml>";
  // kNone is a successful parse with nothing to act on, such as an image message or an unsubscribe
  // event; kError is a body that could not be read or decrypted.
  enum Kind { kText, kSubscribe, kNone, kError };
  struct Case {
    std::string name, body;
    Kind want;
    std::string field = "";  // Content of a text message, EventKey of a subscribe event
  } cases[] = {
      {"text message", text, kText, "13800000000"},
      {"subscribe event",
       "<xml><ToUserName>gh_1</ToUserName><FromUserName>o1</FromUserName><CreateTime>1</CreateTime>"
       "<MsgType>event</MsgType><Event>subscribe</Event><EventKey>qrscene_42</EventKey>"
       "<Ticket>TK</Ticket></xml>",
       kSubscribe, "qrscene_42"},
      {"order and extra elements do not matter",
       "<xml><Extra>x</Extra><Content>a<![CDATA[&b]]>&amp;c</Content><MsgType>text</MsgType>"
       "<Content>second</Content></xml>",
       kText, "a&b&c"},
      {"whitespace is content", "<xml><MsgType>text</MsgType><Content> </Content></xml>", kText,
       " "},
      {"Text with a capital", "<xml><MsgType>Text</MsgType><Content>x</Content></xml>", kNone},
      {"SCAN event", "<xml><MsgType>event</MsgType><Event>SCAN</Event></xml>", kNone},
      {"unsubscribe event", "<xml><MsgType>event</MsgType><Event>unsubscribe</Event></xml>", kNone},
      {"image message", "<xml><MsgType>image</MsgType></xml>", kNone},
      {"no MsgType", "<xml><Content>x</Content></xml>", kNone},
      {"empty Encrypt is a plain callback",
       "<xml><Encrypt></Encrypt><MsgType>text</MsgType><Content>p</Content></xml>", kText, "p"},
      {"entities are not expanded",
       "<!DOCTYPE xml [<!ENTITY x \"boom\">]><xml><MsgType>text</MsgType><Content>&x;</Content>"
       "</xml>",
       kText, "&x;"},
      {"encrypted text message (published sample)", Envelope(kEncrypt), kText, "abcdteT"},
      {"encrypted subscribe event",
       Envelope(*wx::Encrypt(Key(), "0123456789abcdef",
                             "<xml><MsgType>event</MsgType><Event>subscribe</Event>"
                             "<EventKey>qrscene_7</EventKey></xml>",
                             kAppID)),
       kSubscribe, "qrscene_7"},
      {"wrong root", "<msg><MsgType>text</MsgType></msg>", kError},
      {"not XML", "hello", kError},
      {"empty body", "", kError},
      {"unclosed element", "<xml><MsgType>text</MsgType>", kError},
      {"wrong AppID",
       Envelope(*wx::Encrypt(Key(), "0123456789abcdef", "<xml><MsgType>text</MsgType></xml>",
                             "wx0000000000000000")),
       kError},
      {"bad Base64", Envelope("!!!not base64!!!"), kError},
      {"bad padding", Envelope(WithBadPadding("<xml><MsgType>text</MsgType></xml>")), kError},
      {"truncated ciphertext", Envelope(std::string(kEncrypt).substr(0, 64)), kError},
      {"decrypts to no XML",
       Envelope(*wx::Encrypt(Key(), "0123456789abcdef", "plain words", kAppID)), kError},
      {"decrypts to another root",
       Envelope(*wx::Encrypt(Key(), "0123456789abcdef", "<x><MsgType>text</MsgType></x>", kAppID)),
       kError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture of descriptor 1 for each case, so the output checks below see the lines of
    // this one call.
    support::Capture out(1);
    auto r = acc.ParseCallback(c.body);
    // Stopped before the checks, so that gtest's own failure messages go to the real standard
    // output and not into the captured text.
    out.Stop();
    switch (c.want) {
      case kText:
        // ASSERT rather than EXPECT, since the lines after it dereference the result and std::get
        // throws on the wrong alternative. A failure here ends the whole test, with SCOPED_TRACE
        // naming the case.
        ASSERT_TRUE(r.ok()) << r.status().message();
        ASSERT_TRUE(std::holds_alternative<wx::TextMessage>(*r));
        EXPECT_EQ(std::get<wx::TextMessage>(*r).Content, c.field);
        break;
      case kSubscribe:
        ASSERT_TRUE(r.ok()) << r.status().message();
        ASSERT_TRUE(std::holds_alternative<wx::SubscribeEvent>(*r));
        EXPECT_EQ(std::get<wx::SubscribeEvent>(*r).EventKey, c.field);
        break;
      case kNone:
        ASSERT_TRUE(r.ok()) << r.status().message();
        // std::monostate is the empty alternative of the result, which sets an ignored callback
        // apart from both record types.
        EXPECT_TRUE(std::holds_alternative<std::monostate>(*r));
        break;
      case kError:
        ASSERT_FALSE(r.ok());
        EXPECT_FALSE(r.status().message().empty());
        break;
    }
    // Holds for failing cases too: an error path must not print the AES key.
    EXPECT_EQ(out.Text().find(kAESKey), std::string::npos);
    // The body is printed as received, ahead of any other output and even when parsing then fails.
    // For an encrypted callback that is the envelope with its ciphertext.
    EXPECT_TRUE(out.Text().starts_with("wx: callback body: " + c.body + "\n"));
  }

  // Every field of the records is read.
  auto t = std::get<wx::TextMessage>(*acc.ParseCallback(text));
  EXPECT_EQ(t.ToUserName, "gh_1");
  EXPECT_EQ(t.FromUserName, "o1");
  // Numeric elements such as CreateTime and MsgId are kept as text, not converted.
  EXPECT_EQ(t.CreateTime, "1700000000");
  EXPECT_EQ(t.MsgType, "text");
  EXPECT_EQ(t.MsgId, "42");
}

TEST_F(Callback, DecryptedTextIsShownOnStandardOutput) {
  support::Capture out(1);
  auto r = acc.ParseCallback(Envelope(kEncrypt));
  out.Stop();
  ASSERT_TRUE(r.ok()) << r.status().message();
  auto t = std::get<wx::TextMessage>(*r);
  // The envelope has no MsgId, so this value proves that the record was filled from the decrypted
  // XML.
  EXPECT_EQ(t.MsgId, "6054768590064713728");
  EXPECT_EQ(t.MsgType, "text");
  // The leading newline requires the decrypted text to start a line of its own, after the line
  // with the received body.
  EXPECT_NE(out.Text().find("\nwx: decrypted callback: <xml>"), std::string::npos) << out.Text();
}

TEST_F(Callback, CallbackSignedChecksMsgSignature) {
  const std::string body = Envelope(kEncrypt);
  std::string query = kVectorQuery;
  EXPECT_TRUE(acc.CallbackSigned(query, body));
  std::string upper = query;
  // The same 40 hex digits in upper case, to show that the comparison is case-sensitive. The
  // lower-case text must occur in the query: if find returned npos, replace would throw
  // std::out_of_range.
  upper.replace(upper.find("5d197aaffba7e9b25a30732f161a50dee96bd5fa"), 40,
                "5D197AAFFBA7E9B25A30732F161A50DEE96BD5FA");
  EXPECT_FALSE(acc.CallbackSigned(upper, body));
  // Without a msg_signature an encrypted body is refused. The next check keeps the right signature
  // but raises the timestamp by one, so the digest no longer matches.
  EXPECT_FALSE(acc.CallbackSigned("timestamp=1409735669&nonce=1320562132", body));
  EXPECT_FALSE(
      acc.CallbackSigned("timestamp=1409735670&nonce=1320562132&msg_signature="
                         "5d197aaffba7e9b25a30732f161a50dee96bd5fa",
                         body));
  // A plain callback carries no Encrypt to sign.
  EXPECT_TRUE(acc.CallbackSigned("", "<xml><MsgType>text</MsgType></xml>"));
}

// Runs the openssl command with input written to a file, whose path replaces "IN" in args; its
// standard output.
std::string OpenSSL(std::vector<std::string> args, const std::string& input) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  std::string dir = fs::temp_directory_path() / ("callback-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command reads it.
  std::ofstream(dir + "/in", std::ios::binary) << input;
  args.insert(args.begin(), "/usr/bin/openssl");
  // Replaces only arguments equal to "IN" as a whole, not the letters inside a longer argument.
  std::replace(args.begin(), args.end(), std::string("IN"), dir + "/in");
  auto r = support::RunProcess(args);
  fs::remove_all(dir);
  // A failing command is reported with its error output, yet the function still returns, so the
  // caller's comparison runs as well.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

TEST_F(Callback, WriteReplyPlainAndEncrypted) {
  wx::TextReply reply{"o1", "gh_1", "1700000000", "text", "手机号绑定成功，欢迎使用"};
  const std::string plain =
      "<xml><ToUserName><![CDATA[o1]]></ToUserName><FromUserName><![CDATA[gh_1]]></FromUserName>"
      "<CreateTime>1700000000</CreateTime><MsgType><![CDATA[text]]></MsgType>"
      "<Content><![CDATA[手机号绑定成功，欢迎使用]]></Content></xml>";
  // The reply is encrypted only if the first encrypt_type, once URL-decoded, is exactly "aes". So
  // raw followed by aes stays plain, aes followed by raw is encrypted, "AES" and "aes+" do not
  // match, and "%61es" does because %61 is "a".
  struct Case {
    std::string query;
    bool encrypted;
  } cases[] = {
      {"", false},
      {"signature=s&timestamp=1&nonce=2", false},
      {"encrypt_type=AES", false},
      {"encrypt_type=raw&encrypt_type=aes", false},
      {"encrypt_type=aes+", false},
      {kVectorQuery, true},
      {"encrypt_type=aes&encrypt_type=raw", true},
      {"encrypt_type=%61es", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::string written;
    // Counts the calls, since the appended text alone would look the same whether the body came in
    // one piece or in several.
    int writes = 0;
    support::Capture out(1);
    base::Status err = acc.WriteReply(
        [&](std::string_view b) {
          written += b;
          ++writes;
          return base::Status();
        },
        c.query, &reply);
    out.Stop();
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(writes, 1);
    // The logged body must be byte for byte what was handed to the writer, in encrypted form when
    // the reply is encrypted.
    EXPECT_NE(out.Text().find("wx: reply body: " + written + "\n"), std::string::npos);
    if (!c.encrypted) {
      EXPECT_EQ(written, plain);
      continue;
    }
    // <xml> with Encrypt, MsgSignature, TimeStamp, Nonce in this order, as plain text.
    auto f = wx::ReadXML(written);
    ASSERT_TRUE(f.ok()) << written;
    const std::string encrypt = (*f)["Encrypt"], sig = (*f)["MsgSignature"],
                      stamp = (*f)["TimeStamp"], nonce = (*f)["Nonce"];
    EXPECT_EQ(written, "<xml><Encrypt>" + encrypt + "</Encrypt><MsgSignature>" + sig +
                           "</MsgSignature><TimeStamp>" + stamp + "</TimeStamp><Nonce>" + nonce +
                           "</Nonce></xml>");
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // TimeStamp is the current time in seconds, with five seconds allowed for a slow run. It is
    // independent of the reply's CreateTime, which stays 1700000000 inside the encrypted text.
    EXPECT_LE(std::abs(std::stoll(stamp) - now), 5);
    // The nonce is newly made, six letters or digits, and not the one from the query.
    ASSERT_EQ(nonce.size(), 6u);
    for (char ch : nonce) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << nonce;

    // An independent implementation decrypts it: the openssl command.
    EXPECT_EQ(support::OpenReply(encrypt, kAESKey, kAppID), plain);

    // MsgSignature: SHA-1 of the sorted TimeStamp, Nonce, Token and Encrypt, by openssl too.
    std::vector<std::string> parts = {stamp, nonce, kToken, encrypt};
    // The sort is by byte value, so the order in which the parts are joined depends on their
    // contents and not on their names.
    std::sort(parts.begin(), parts.end());
    std::string joined;
    for (const auto& p : parts) joined += p;
    // With -r the output starts with the digest and the file name follows it. SHA-1 is 20 bytes,
    // hence the 40 hex digits compared below.
    std::string digest = OpenSSL({"dgst", "-sha1", "-r", "IN"}, joined);
    EXPECT_EQ(sig, digest.substr(0, 40));
    // and it reads back through our own parser, signature included.
    EXPECT_TRUE(acc.CallbackSigned(
        "timestamp=" + stamp + "&nonce=" + nonce + "&msg_signature=" + sig, written));
  }
}

TEST_F(Callback, WriteReplyEdgeCases) {
  std::string written;
  auto capture = [&](std::string_view b) {
    // Assigns instead of appending, so written holds the latest call's body and can be reused from
    // check to check.
    written = b;
    return base::Status();
  };
  // Without a reply: "success".
  EXPECT_TRUE(acc.WriteReply(capture, "encrypt_type=aes", nullptr).ok());
  // Plain text although the query asks for aes: with no reply there is nothing to encrypt.
  EXPECT_EQ(written, "success");

  // A Content holding "]]>" still reads back whole.
  wx::TextReply tricky{"o1", "gh_1", "1", "text", "a]]>b<c>&"};
  // "]]>" would end a CDATA section early, and "<" and "&" are markup outside one, so this Content
  // breaks a writer that pastes it in unchanged.
  EXPECT_TRUE(acc.WriteReply(capture, "", &tricky).ok());
  auto back = wx::ReadXML(written);
  ASSERT_TRUE(back.ok()) << written;
  EXPECT_EQ((*back)["Content"], "a]]>b<c>&");

  // The write's error is handed back.
  base::Status err = acc.WriteReply(
      [](std::string_view) { return base::UnavailableError("broken pipe"); }, "", &tricky);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "broken pipe");

  // An aes_key that is no key: no encrypted reply, nothing written.
  wx::Account keyless({kAppID, "", kToken, "too short", ""}, http, log);
  // A marker value: capture would overwrite it if the writer were called at all, even with an
  // empty body.
  written = "untouched";
  EXPECT_FALSE(keyless.WriteReply(capture, "encrypt_type=aes", &tricky).ok());
  EXPECT_EQ(written, "untouched");
  // Reading an encrypted callback needs the key as well, so this fails with the sample that parses
  // under the right key.
  EXPECT_FALSE(keyless.ParseCallback(Envelope(kEncrypt)).ok());
}

}  // namespace
