// The platform's endpoints of the real binary over loopback, against the test database and
// the platform stand-in: URL verification, callbacks (phone binding, subscription binding,
// encrypted callbacks) and scene QR-code images. Passive replies are checked byte for byte;
// encrypted replies are opened with the openssl command, not with the service's own code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "support/apiserver.h"
#include "support/fakes.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/testdb.h"
#include "support/wx_sample.h"

namespace {

using support::HttpAnswer;
using ::testing::HasSubstr;
using ::testing::Not;

using namespace support::wxsample;  // the published sample

const std::string kText = "text/plain; charset=utf-8";
const std::string kAccount = "gh_account";
const std::string kPhoneBound = "手机号绑定成功，欢迎使用";
const std::string kPhoneNotBound = "手机号绑定失败，请重新输入";
const std::string kAccountBound = "公众号绑定系统成功";
const std::string kAccountNotBound = "公众号绑定系统失败,请联系管理员";

// The lower-case hex SHA-1 of the texts sorted bytewise and joined.
std::string sortedSHA1(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  std::string joined;
  for (const auto& t : texts) joined += t;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  return support::Hex(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

std::string percentEncode(std::string_view s) {
  std::string out;
  char buf[4];
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      std::snprintf(buf, sizeof buf, "%%%02X", ch);
      out += buf;
    }
  }
  return out;
}

// The platform's encryption of message for appID.
std::string encryptCallback(const std::string& message, const std::string& appID) {
  std::string plain = "0123456789abcdef";
  uint32_t n = static_cast<uint32_t>(message.size());
  plain += {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
            static_cast<char>(n)};
  plain += message + appID;
  size_t pad = 32 - plain.size() % 32;
  plain.append(pad, static_cast<char>(pad));
  return support::OpenSSLAES(true, plain, kAESKey);
}

// A follower's text. Each message has an id of its own: the platform's repeated deliveries of
// one message carry the same id, and are answered without being handled again.
std::string textMessage(const std::string& from, const std::string& content,
                        const std::string& msgID = "6054768590064713728") {
  return support::TextCallback(kAccount, from, content, msgID);
}

std::string eventMessage(const std::string& from, const std::string& event, const std::string& key,
                         const std::string& createTime = "1700000000") {
  return support::EventCallback(kAccount, from, event, key, createTime);
}

// The plain passive reply, CreateTime aside.
std::string replyXML(const std::string& to, const std::string& from, const std::string& createTime,
                     const std::string& content) {
  return "<xml><ToUserName><![CDATA[" + to + "]]></ToUserName><FromUserName><![CDATA[" + from +
         "]]></FromUserName><CreateTime>" + createTime +
         "</CreateTime><MsgType><![CDATA[text]]></MsgType><Content><![CDATA[" + content +
         "]]></Content></xml>";
}

// Checks a plain passive reply to the follower: exactly the reply XML, stamped within the
// request's time.
void expectReply(const std::string& body, const std::string& to, const std::string& content,
                 time_t before, const std::string& from = kAccount) {
  std::smatch m;
  ASSERT_TRUE(std::regex_search(body, m, std::regex("<CreateTime>([0-9]+)</CreateTime>"))) << body;
  time_t stamp = std::stoll(m[1]);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, time(nullptr));
  EXPECT_EQ(body, replyXML(to, from, m[1], content));
}

std::string signedQuery(const std::string& extra = "") {
  return "signature=" + kSignature + "&timestamp=" + kTimestamp + "&nonce=" + kNonce + extra;
}

std::string userCount() { return support::Scalar("SELECT COUNT(*) FROM user"); }

class WxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fake_ = new support::FakePlatform();
    api_ = new support::Apiserver(Options());
  }
  // The service's settings: the stand-in as the platform and the user service.
  static support::ApiserverOptions Options() {
    return {.apiURL = fake_->URL(),
            .bindingURL = fake_->URL() + std::string(support::kBindingPath),
            .qrcodeURL = fake_->URL() + std::string(support::kQRImagePath),
            .token = kToken,
            .appID = kAppID,
            .aesKey = kAESKey,
            .dsn = {},
            .extraConf = {},
            .args = {},
            .env = {}};
  }
  static void TearDownTestSuite() {
    delete api_;
    delete fake_;
  }
  void SetUp() override {
    support::ResetTables();
    fake_->Reset();
    mark_ = api_->Process().Stdout().size();
  }

  // What the service wrote on standard output since the test began.
  static std::string newOutput() { return api_->Process().Stdout().substr(mark_); }

  static HttpAnswer post(const std::string& query, const std::string& body) {
    return postTo(api_->Port(), query, body);
  }
  static HttpAnswer postTo(uint16_t port, const std::string& query, const std::string& body) {
    return support::Roundtrip(port, "POST", "/wx?" + query, {"Content-Type: text/xml"}, body);
  }
  static HttpAnswer get(const std::string& target) {
    return support::Roundtrip(api_->Port(), "GET", target);
  }

  static support::FakePlatform* fake_;
  static support::Apiserver* api_;
  static size_t mark_;
};
support::FakePlatform* WxTest::fake_ = nullptr;
support::Apiserver* WxTest::api_ = nullptr;
size_t WxTest::mark_ = 0;

TEST_F(WxTest, UrlVerificationEchoesOnlyForTheRightSignature) {
  struct Case {
    std::string query;
    bool verified;
    std::string body;
  } cases[] = {
      {signedQuery("&echostr=a+b%26c%25%E4%B8%AD"), true, "a b&c%中"},
      {signedQuery(), true, ""},  // no echostr
      {"signature=16120EC1B8DBB870F510D87CE6BC2463EAE6CA1A&timestamp=" + kTimestamp +
           "&nonce=" + kNonce + "&echostr=x",
       false, ""},
      {"signature=" + kSignature + "&timestamp=" + kTimestamp + "&nonce=1320562133&echostr=x",
       false, ""},
      {"echostr=x", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    HttpAnswer a = get("/wx?" + c.query);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, c.body);
    if (c.verified) {
      EXPECT_EQ(a.Header("Content-Type"), kText);
    } else {
      EXPECT_FALSE(a.HasHeader("Content-Type"));
    }
  }
}

TEST_F(WxTest, TextBindsThePhoneAndALaterTextReplacesIt) {
  time_t before = time(nullptr);
  HttpAnswer a = post(signedQuery(), textMessage("o1", "13800138000"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Content-Type"), kText);
  expectReply(a.body, "o1", kPhoneBound, before);
  EXPECT_EQ(support::Query("SELECT openid, phone FROM user"),
            (std::vector<support::Row>{{"o1", "13800138000"}}));

  a = post(signedQuery(), textMessage("o1", "hello", "6054768590064713729"));
  expectReply(a.body, "o1", kPhoneBound, before);
  EXPECT_EQ(support::Query("SELECT openid, phone FROM user"),
            (std::vector<support::Row>{{"o1", "hello"}}));

  std::string out = newOutput();
  EXPECT_THAT(out, HasSubstr("[ERROR] ReceiveMessage=====================enter\n"));
  EXPECT_THAT(out, HasSubstr("[ERROR] ReceiveText: {ToUserName:gh_account FromUserName:o1 "
                             "CreateTime:1700000000 MsgType:text MsgId:6054768590064713729 "
                             "Content:hello}\n"));
}

TEST_F(WxTest, TextWithTheDatabaseDownGetsTheFailureText) {
  support::StartDatabaseOnExit restart;
  support::StopDatabase();
  time_t before = time(nullptr);
  HttpAnswer a = post(signedQuery(), textMessage("o1", "13800138000"));
  support::StartDatabase();
  EXPECT_EQ(a.status, 200);
  expectReply(a.body, "o1", kPhoneNotBound, before);
  EXPECT_EQ(userCount(), "0");
}

TEST_F(WxTest, UnsignedCallbacksAreNotHandled) {
  for (const std::string& query : {std::string(), "timestamp=" + kTimestamp + "&nonce=" + kNonce,
                                   "signature=" + kSignature + "&timestamp=1&nonce=" + kNonce}) {
    SCOPED_TRACE(query);
    HttpAnswer a = post(query, textMessage("o1", "13800138000"));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "");
    EXPECT_FALSE(a.HasHeader("Content-Type"));
  }
  EXPECT_EQ(userCount(), "0");
  EXPECT_THAT(newOutput(), Not(HasSubstr("ReceiveMessage")));
  // Nor do they touch the record of callbacks seen: the signed one is handled afresh.
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM callback_seen"), "0");
  time_t before = time(nullptr);
  expectReply(post(signedQuery(), textMessage("o1", "13800138000")).body, "o1", kPhoneBound,
              before);
  EXPECT_EQ(userCount(), "1");
}

TEST_F(WxTest, CallbacksWithoutAReplyGetError) {
  for (const std::string& body : std::vector<std::string>{
           eventMessage("o1", "unsubscribe", ""), eventMessage("o1", "SCAN", "42"),
           "<xml><ToUserName><![CDATA[gh_account]]></ToUserName><FromUserName><![CDATA[o1]]></"
           "FromUserName><MsgType><![CDATA[image]]></MsgType><PicUrl><![CDATA[http://x/y.jpg]]>"
           "</PicUrl></xml>",
           "not xml"}) {
    SCOPED_TRACE(body);
    HttpAnswer a = post(signedQuery(), body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.Header("Content-Type"), kText);
    EXPECT_EQ(a.body, "error");
  }
  EXPECT_TRUE(fake_->Requests().empty());
  std::string out = newOutput();
  EXPECT_THAT(out, HasSubstr("[ERROR] ReceiveMessage==parse xml error: "));
}

TEST_F(WxTest, SubscribeFromASceneCodeIsReportedToTheUserService) {
  struct Case {
    std::string eventKey;
    std::optional<support::FakeAnswer> binding;  // none: the built-in 200
    std::string userinfo;                        // empty: no report expected
    std::string content;
  } cases[] = {
      {"qrscene_42", std::nullopt, "42", kAccountBound},
      {"qrscene_42", support::FakeAnswer{.status = 500, .body = "{}"}, "42", kAccountNotBound},
      {"qrscene_42", support::FakeAnswer{.drop = true}, "42", kAccountNotBound},
      {"qrscene_1qrscene_2", std::nullopt, "1", kAccountBound},
      // Not from a scene code: nothing to pair, but the follower is still answered.
      {"", std::nullopt, "", kAccountNotBound},
  };
  int64_t createTime = 1700000000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.eventKey);
    fake_->Reset();
    if (c.binding) fake_->Script(support::kBindingPath, {}, *c.binding);
    time_t before = time(nullptr);
    HttpAnswer a = post(signedQuery(),
                        eventMessage("o1", "subscribe", c.eventKey, std::to_string(createTime++)));
    EXPECT_EQ(a.status, 200);
    expectReply(a.body, "o1", c.content, before);

    auto reports = fake_->Requests(support::kBindingPath);
    if (c.userinfo.empty()) {
      EXPECT_TRUE(reports.empty());
      continue;
    }
    // One report; the HTTP client may send it again on a fresh connection when a kept-alive
    // one was closed without an answer.
    ASSERT_FALSE(reports.empty());
    if (!c.binding || !c.binding->drop) {
      EXPECT_EQ(reports.size(), 1u);
    }
    for (const auto& r : reports) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
      EXPECT_EQ(r.body, R"({"openid":"o1","userinfo":")" + c.userinfo + R"("})");
    }
  }
  EXPECT_EQ(userCount(), "0");
  EXPECT_THAT(newOutput(), HasSubstr("[ERROR] ReceiveEvent======\n"));
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The platform delivers a callback up to three times when answers are slow. Each delivery gets
// the first one's reply content, plain or encrypted as its query asks, and the callback is
// handled once: one binding report, one phone binding.
TEST_F(WxTest, RepeatedCallbacksAreHandledOnce) {
  const std::string subscribe = eventMessage("o1", "subscribe", "qrscene_42", "1700000100");
  const std::string text = textMessage("o2", "13900139000", "77");
  auto encryptedBody = [](const std::string& plain) {
    return "<xml><ToUserName><![CDATA[" + kAccount + "]]></ToUserName><Encrypt><![CDATA[" +
           encryptCallback(plain, kAppID) + "]]></Encrypt></xml>";
  };
  auto encryptedQuery = [](const std::string& body) {
    std::smatch m;
    std::regex_search(body, m, std::regex(R"(<!\[CDATA\[([A-Za-z0-9+/=]+)\]\]></Encrypt>)"));
    return signedQuery("&encrypt_type=aes&msg_signature=" +
                       sortedSHA1({kToken, kTimestamp, kNonce, m[1]}));
  };
  struct Case {
    std::string name, query, body;
    std::string to, content;
    bool encrypted;
  } cases[] = {
      {"plain subscribe", signedQuery(), subscribe, "o1", kAccountBound, false},
      {"plain text", signedQuery(), text, "o2", kPhoneBound, false},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  std::string encSubscribe = encryptedBody(eventMessage("o3", "subscribe", "qrscene_43", "17"));
  std::string encText = encryptedBody(textMessage("o4", "13700137000", "78"));
  all.push_back({"encrypted subscribe", encryptedQuery(encSubscribe), encSubscribe, "o3",
                 kAccountBound, true});
  all.push_back({"encrypted text", encryptedQuery(encText), encText, "o4", kPhoneBound, true});

  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    fake_->Reset();
    mark_ = api_->Process().Stdout().size();
    time_t before = time(nullptr);
    for (int delivery = 1; delivery <= 3; ++delivery) {
      HttpAnswer a = post(c.query, c.body);
      ASSERT_EQ(a.status, 200) << delivery;
      std::string reply = a.body;
      if (c.encrypted) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(a.body, m, std::regex("<Encrypt>([A-Za-z0-9+/]+=*)</")));
        reply = support::OpenReply(m[1], kAESKey, kAppID);
      }
      expectReply(reply, c.to, c.content, before);
    }
    std::string out = newOutput();
    if (c.content == kAccountBound) {
      EXPECT_EQ(fake_->Requests(support::kBindingPath).size(), 1u);
      EXPECT_EQ(count(out, "[ERROR] ReceiveEvent======"), 1u);
    } else {
      EXPECT_EQ(count(out, "[ERROR] ReceiveText: "), 1u);
      EXPECT_EQ(support::Scalar("SELECT phone FROM user WHERE openid = '" + c.to + "'"),
                c.to == "o2" ? "13900139000" : "13700137000");
    }
    EXPECT_EQ(count(out, "answered with the first reply"), 2u);
  }
}

// A repeated delivery may reach another instance on the same database, even while the first is
// still being handled (the platform retries after 5 seconds): it waits for the first reply
// instead of handling the callback again.
TEST_F(WxTest, RepeatedCallbackOnAnotherInstanceWhileTheFirstIsHandled) {
  support::Apiserver second(Options());
  fake_->Script(support::kBindingPath, {}, support::FakeAnswer{.delayMs = 1500, .builtin = true});
  const std::string event = eventMessage("o5", "subscribe", "qrscene_7", "1700000200");
  time_t before = time(nullptr);
  HttpAnswer first;
  std::thread slow([&] { first = post(signedQuery(), event); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  HttpAnswer retry = postTo(second.Port(), signedQuery(), event);
  slow.join();
  expectReply(first.body, "o5", kAccountBound, before);
  expectReply(retry.body, "o5", kAccountBound, before);
  // Once more on each, after the first is done.
  expectReply(postTo(second.Port(), signedQuery(), event).body, "o5", kAccountBound, before);
  expectReply(post(signedQuery(), event).body, "o5", kAccountBound, before);
  EXPECT_EQ(fake_->Requests(support::kBindingPath).size(), 1u);
  EXPECT_THAT(second.Process().Stdout(), Not(HasSubstr("ReceiveEvent")));
}

// When the first delivery is still being handled after the platform's 5 seconds, a repeated one
// answers "success", which ends the retries; the first one's work is not done twice.
TEST_F(WxTest, RepeatedCallbackWhoseFirstTakesTooLongGetsSuccess) {
  fake_->Script(support::kBindingPath, {}, support::FakeAnswer{.delayMs = 6500, .builtin = true});
  const std::string event = eventMessage("o6", "subscribe", "qrscene_8", "1700000300");
  time_t before = time(nullptr);
  HttpAnswer first;
  std::thread slow([&] { first = post(signedQuery(), event); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  HttpAnswer retry = post(signedQuery(), event);
  auto waited = std::chrono::steady_clock::now() - start;
  slow.join();
  EXPECT_EQ(retry.status, 200);
  EXPECT_EQ(retry.body, "success");
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  expectReply(first.body, "o6", kAccountBound, before);
  EXPECT_EQ(fake_->Requests(support::kBindingPath).size(), 1u);
}

TEST_F(WxTest, EncryptedCallbackGetsAnEncryptedReply) {
  std::string body = "<xml><ToUserName><![CDATA[" + kAccount +
                     "]]></ToUserName><Encrypt><![CDATA[" + kEncrypt + "]]></Encrypt></xml>";
  time_t before = time(nullptr);
  HttpAnswer a = post(signedQuery("&encrypt_type=aes&msg_signature=" + kMsgSignature), body);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("Content-Type"), kText);

  // The sample's follower is now bound to the sample's text.
  EXPECT_EQ(support::Query("SELECT openid, phone FROM user"),
            (std::vector<support::Row>{{kFollower, "abcdteT"}}));

  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      a.body, m,
      std::regex("<xml><Encrypt>([A-Za-z0-9+/]+=*)</Encrypt><MsgSignature>([0-9a-f]{40})"
                 "</MsgSignature><TimeStamp>([0-9]+)</TimeStamp><Nonce>([A-Za-z0-9]{6})</Nonce>"
                 "</xml>")))
      << a.body;
  std::string encrypt = m[1], signature = m[2], stamp = m[3], nonce = m[4];
  EXPECT_EQ(signature, sortedSHA1({kToken, stamp, nonce, encrypt}));
  EXPECT_GE(std::stoll(stamp), before);
  std::string reply = support::OpenReply(encrypt, kAESKey, kAppID);
  expectReply(reply, kFollower, kPhoneBound, before, kSampleAccount);

  // Without encrypt_type=aes in the query the same callback is answered in plain XML.
  a = post(signedQuery("&msg_signature=" + kMsgSignature), body);
  EXPECT_EQ(a.status, 200);
  expectReply(a.body, kFollower, kPhoneBound, before, kSampleAccount);

  // The query alone decides the reply's form: a plain callback asking for aes gets it.
  a = post(signedQuery("&encrypt_type=aes"), textMessage("o2", "13900139000", "1"));
  EXPECT_EQ(a.status, 200);
  ASSERT_TRUE(std::regex_search(a.body, m, std::regex("<Encrypt>([A-Za-z0-9+/]+=*)</Encrypt>")))
      << a.body;
  expectReply(support::OpenReply(m[1], kAESKey, kAppID), "o2", kPhoneBound, before);
}

TEST_F(WxTest, EncryptedCallbacksThatAreNotThePlatformsAreRefused) {
  std::string wrongApp = encryptCallback(textMessage("o9", "13800138000"), "wxffffffffffffffff");
  std::string truncated = kEncrypt.substr(0, 200);
  auto body = [](const std::string& encrypt) {
    return "<xml><ToUserName><![CDATA[gh_account]]></ToUserName><Encrypt><![CDATA[" + encrypt +
           "]]></Encrypt></xml>";
  };
  auto query = [](const std::string& encrypt) {
    return signedQuery("&encrypt_type=aes&msg_signature=" +
                       sortedSHA1({kToken, kTimestamp, kNonce, encrypt}));
  };
  struct Case {
    std::string name, query, body;
    int status;
    std::string answer;
  } cases[] = {
      {"wrong msg_signature",
       signedQuery("&encrypt_type=aes&msg_signature=" + std::string(40, '0')), body(kEncrypt), 200,
       ""},
      {"no msg_signature", signedQuery("&encrypt_type=aes"), body(kEncrypt), 200, ""},
      {"wrong AppID", query(wrongApp), body(wrongApp), 400, "error"},
      {"truncated ciphertext", query(truncated), body(truncated), 400, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer a = post(c.query, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
  }
  EXPECT_EQ(userCount(), "0");
  EXPECT_THAT(newOutput(), Not(HasSubstr("ReceiveText")));

  // The stand-in's own encryption is the platform's: with our AppID it is accepted.
  std::string good = encryptCallback(textMessage("o9", "13800138000"), kAppID);
  HttpAnswer a = post(query(good), body(good));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(support::Scalar("SELECT phone FROM user WHERE openid = 'o9'"), "13800138000");
}

TEST_F(WxTest, SceneCodeImage) {
  HttpAnswer a = support::Roundtrip(api_->Port(), "GET", "/wx/code?scenne_id=12",
                                    {"Origin: https://app.example"});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("Content-Type"), "image/jpg");
  EXPECT_EQ(a.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(a.body, std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00scene=12\xff\xd9", 21));

  auto created = fake_->Requests(support::kQRCreatePath);
  ASSERT_FALSE(created.empty());
  EXPECT_THAT(created.back().body, HasSubstr(R"("scene_id":12})"));
  auto images = fake_->Requests(support::kQRImagePath);
  ASSERT_EQ(images.size(), 1u);
  std::string ticket = images[0].params["ticket"];
  EXPECT_THAT(ticket, testing::ContainsRegex("[+/=]"));  // Base64 text that needs encoding
  EXPECT_EQ(images[0].query, "ticket=" + percentEncode(ticket));

  std::string out = newOutput();
  size_t scene = out.find("scenne_id=======12\n");
  size_t answer = out.find("[]byte{0x7b, 0x22, ");
  EXPECT_NE(scene, std::string::npos);
  EXPECT_NE(answer, std::string::npos);
  EXPECT_LT(scene, answer);
}

TEST_F(WxTest, SceneCodeWithoutAnImageIsAnError) {
  // Scene ids that are not decimal 1 to 4294967295 never reach the platform.
  for (std::string id : {"abc", "", "0", "4294967296", "-1", "12abc"}) {
    SCOPED_TRACE(id);
    HttpAnswer a = get("/wx/code?scenne_id=" + id);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.Header("Content-Type"), kText);
    EXPECT_EQ(a.body, "error");
    EXPECT_THAT(newOutput(), HasSubstr("scenne_id=======" + id + "\n"));
  }
  EXPECT_TRUE(fake_->Requests().empty());

  // A creation answer without a ticket still leads to an image request, with an empty ticket.
  fake_->Script(support::kQRCreatePath, {{.body = R"({"expire_seconds":259200,"url":"u"})"}});
  EXPECT_EQ(get("/wx/code?scenne_id=4294967295").status, 500);
  auto images = fake_->Requests(support::kQRImagePath);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].query, "ticket=");

  // A refused creation requests no image.
  fake_->Reset();
  fake_->Script(support::kQRCreatePath, {{.body = R"({"errcode":45009,"errmsg":"quota"})"}});
  EXPECT_EQ(get("/wx/code?scenne_id=7").status, 500);
  EXPECT_TRUE(fake_->Requests(support::kQRImagePath).empty());
}

}  // namespace
