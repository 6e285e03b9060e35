// The platform calls: access token, template sends, QR creation, against the local stand-in.
#include "wx/account.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/log/log.h"
#include "support/capture.h"
#include "support/fakes.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/wx_sample.h"
#include "web/client.h"

namespace {

namespace fs = std::filesystem;
using support::FakeAnswer;
using support::FakePlatform;

// The app id is also part of the cache file's name in kCacheFile, so the two must change together.
constexpr char kAppID[] = "wx0123456789abcdef";
constexpr char kSecret[] = "s3jr2p0141578419pbgyoz2934910662";
const std::string kAESKey = support::wxsample::kAESKey;
constexpr char kPayload[] = R"({"touser":"o1","template_id":"t1","data":{}})";
constexpr char kCacheFile[] = "wx-access-token-wx0123456789abcdef.json";

// The status keeps its default, 200: an errcode refusal from the platform arrives as a successful
// HTTP answer.
FakeAnswer JSON(std::string body) { return {.body = std::move(body)}; }

class Gateway : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake = new FakePlatform({.appID = kAppID, .secret = kSecret}); }
  static void TearDownTestSuite() { delete fake; }

  void SetUp() override {
    fake->Reset();
    NewAccount();
  }

  // A fresh client, as a restart of the service makes: its token comes from the cache file.
  void NewAccount() {
    acc = std::make_unique<wx::Account>(wx::Settings{kAppID, kSecret, "tok", kAESKey, fake->URL()},
                                        http, log.Log());
  }

  static size_t Count(std::string_view path) { return fake->Requests(path).size(); }

  static FakePlatform* fake;
  support::TmpdirScope tmp{"account"};  // the token cache's folder, this test's own
  support::CapturedLog log;
  web::Client http{log.Log()};
  std::unique_ptr<wx::Account> acc;
};
FakePlatform* Gateway::fake = nullptr;

TEST_F(Gateway, OneTokenAcrossCallsAndThreads) {
  std::vector<std::thread> threads;
  // Atomic because four threads add to it; 4 threads with 5 sends each must give 20.
  std::atomic<int> accepted = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        wx::Answer r = acc->MsgTemplate(kPayload);
        // Both are needed: Err tells how the account judged the call, the body what the platform
        // said.
        if (r.Err.ok() && r.Body.find(R"("errcode":0)") != std::string::npos) ++accepted;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted, 20);
  // All threads start without a token, so this holds only if the first callers share one fetch
  // instead of each asking.
  EXPECT_EQ(Count(support::kTokenPath), 1u);
  auto sends = fake->Requests(support::kTemplateSendPath);
  ASSERT_EQ(sends.size(), 20u);
  for (const auto& s : sends) {
    EXPECT_EQ(s.params.at("access_token"), sends[0].params.at("access_token"));
    EXPECT_EQ(s.body, kPayload);
    EXPECT_EQ(s.Header("Content-Type"), "application/json;charset=utf-8");
  }
  auto token = fake->Requests(support::kTokenPath)[0];
  EXPECT_EQ(token.method, "GET");
  // The whole map is compared, so an extra parameter fails as surely as a missing one.
  EXPECT_EQ(token.params,
            (std::map<std::string, std::string>{
                {"grant_type", "client_credential"}, {"appid", kAppID}, {"secret", kSecret}}));
}

TEST_F(Gateway, TokenCacheFileIsPrivateAndSurvivesTheProcess) {
  ASSERT_TRUE(acc->MsgTemplate(kPayload).Err.ok());
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(tmp.Path())) files.push_back(e.path().filename());
  ASSERT_EQ(files, std::vector<std::string>{kCacheFile});  // no temporary file left behind
  struct stat st {};
  ASSERT_EQ(stat((tmp.Path() + "/" + kCacheFile).c_str(), &st), 0);
  // The mask strips the file type bits from st_mode; what remains must let only the owner read or
  // write, since the file holds a credential.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // Another process with the same TMPDIR sends with the cached token and asks for none.
  support::ProcessOptions child_options;
  child_options.env = {"TMPDIR=" + tmp.Path(), "GATEWAY_CHILD_API_URL=" + fake->URL()};
  child_options.timeout = std::chrono::seconds(30);
  // The test binary starts itself again through /proc/self/exe. The DISABLED_ prefix keeps the
  // child's test out of ordinary runs, hence the flag that allows disabled tests beside the filter
  // that picks just this one.
  auto child = support::RunProcess(
      {fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
       "--gtest_filter=GatewayChild.DISABLED_SendsWithTheCachedToken"},
      child_options);
  EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
  // Still the one request made by the parent: the child's send is the second below and carries the
  // same token.
  EXPECT_EQ(Count(support::kTokenPath), 1u);
  auto sends = fake->Requests(support::kTemplateSendPath);
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[1].params.at("access_token"), sends[0].params.at("access_token"));
}

// Run only as the child process of the test above.
TEST(GatewayChild, DISABLED_SendsWithTheCachedToken) {
  const char* api = std::getenv("GATEWAY_CHILD_API_URL");
  // Without the variable there is no server to call, and building a string from a null pointer
  // would be undefined.
  ASSERT_TRUE(api);
  base::log::Logger quiet;
  web::Client http(quiet);
  // The same app id makes the account look for the parent's cache file; the other settings play no
  // part in a send with a cached token.
  wx::Account acc(
      {kAppID, "not the secret: asking for a token would fail", "", "", std::string(api)}, http,
      quiet);
  wx::Answer r = acc.MsgTemplate(kPayload);
  EXPECT_TRUE(r.Err.ok()) << r.Err.message();
}

TEST_F(Gateway, ExpiredCacheEntryIsDroppedAndRenewed) {
  {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before its mode is changed and the account reads it.
    std::ofstream(tmp.Path() + "/" + kCacheFile) << R"({"access_token":"OLD","expires_at":1})";
    fs::permissions(tmp.Path() + "/" + kCacheFile, fs::perms::owner_read | fs::perms::owner_write);
  }
  // The account from SetUp was made before the file existed; a new one starts with the expired
  // entry in place.
  NewAccount();
  ASSERT_TRUE(acc->MsgTemplate(kPayload).Err.ok());
  EXPECT_EQ(Count(support::kTokenPath), 1u);
  auto sends = fake->Requests(support::kTemplateSendPath);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_NE(sends[0].params.at("access_token"), "OLD");
  // The renewed token must also have replaced the old one on disk, or the next process would start
  // from the expired entry again.
  std::ifstream in(tmp.Path() + "/" + kCacheFile);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find(sends[0].params.at("access_token")), std::string::npos);
}

// Each row scripts the platform's answers and states the outcome of one send. 40001 and 42001
// renew the token and repeat the send once; -1 repeats it once with the same token; other error
// codes and a 502 end the call at once. With 42001 then -1, the one repeat is already spent, so
// there are 2 token requests and 2 sends, not 3.
TEST_F(Gateway, PlatformCallRules) {
  const std::string ok = R"({"errcode":0,"errmsg":"ok","msgid":7})";
  const std::string expired = R"({"errcode":40001,"errmsg":"invalid credential"})";
  const std::string expired2 = R"({"errcode":42001,"errmsg":"access_token expired"})";
  const std::string busy = R"({"errcode":-1,"errmsg":"system error"})";
  const std::string quota = R"({"errcode":45009,"errmsg":"reach max api daily quota limit"})";
  const std::string ticket = R"({"ticket":"gQ+/=","expire_seconds":259200,"url":"u"})";
  struct Case {
    std::string name;
    std::vector<FakeAnswer> sends, tokens;
    // value is the body the caller must get back. It survives a later failure without a body: in
    // "-1 then no answer" it is still the -1 answer, and the 3 sends are the first, the repeat,
    // and the client's own retry on a new connection.
    std::string value, err;  // err "*": any error
    size_t tokenRequests, sendRequests;
  } cases[] = {
      {"accepted", {}, {}, "", "", 1, 1},
      {"40001 then accepted", {JSON(expired), JSON(ok)}, {}, ok, "", 2, 2},
      {"42001 twice", {JSON(expired2), JSON(expired2)}, {}, expired2, "access token expire", 2, 2},
      {"42001 then -1", {JSON(expired2), JSON(busy)}, {}, busy, "system busy", 2, 2},
      {"-1 twice", {JSON(busy), JSON(busy)}, {}, busy, "system busy", 1, 2},
      {"-1 then accepted", {JSON(busy), JSON(ok)}, {}, ok, "", 1, 2},
      {"-1 then 502", {JSON(busy), {.status = 502}}, {}, "", "Status 502 Bad Gateway", 1, 2},
      {"-1 then no answer", {JSON(busy), {.drop = true}, {.drop = true}}, {}, busy, "*", 1, 3},
      {"-1 then quota", {JSON(busy), JSON(quota)}, {}, quota, quota, 1, 2},
      {"502", {{.status = 502, .body = "upstream"}}, {}, "", "Status 502 Bad Gateway", 1, 1},
      {"other errcode", {JSON(quota)}, {}, quota, quota, 1, 1},
      {"no errcode", {JSON(ticket)}, {}, ticket, "", 1, 1},
      {"not JSON", {JSON("<html>busy</html>")}, {}, "<html>busy</html>", "*", 1, 1},
      {"not an object", {JSON("[1]")}, {}, "[1]", "*", 1, 1},
      {"errcode as text", {JSON(R"({"errcode":"0"})")}, {}, R"({"errcode":"0"})", "*", 1, 1},
      {"renewal fails",
       {JSON(expired)},
       {{.status = 200}, {.status = 500}},
       expired,
       "access token: " + fake->URL() + "/cgi-bin/token answered 500 Internal Server Error",
       2,
       1},
      {"token refused",
       {},
       {JSON(R"({"errcode":40013,"errmsg":"invalid appid"})")},
       "",
       R"(access token: no token in answer: {"errcode":40013,"errmsg":"invalid appid"})",
       1,
       0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake->Reset();
    // A token cached by the previous row would be used again and make tokenRequests one too low,
    // so the file goes before the account is made.
    fs::remove(tmp.Path() + "/" + kCacheFile);
    NewAccount();
    if (!c.sends.empty()) fake->Script(support::kTemplateSendPath, c.sends);
    if (!c.tokens.empty()) {
      // A scripted 200 with an empty body stands for the stand-in's own answer.
      std::vector<FakeAnswer> tokens;
      for (auto& t : c.tokens) {
        // Used by "renewal fails": the first token request must succeed so that the send can be
        // refused with 40001, and the second then gets the 500.
        if (t.status == 200 && t.body.empty()) {
          t.body = R"({"access_token":"T1","expires_in":7200})";
        }
        tokens.push_back(t);
      }
      fake->Script(support::kTokenPath, tokens);
    }
    wx::Answer r = acc->MsgTemplate(kPayload);
    if (c.name == "accepted") {
      EXPECT_NE(r.Body.find(R"("errcode":0)"), std::string::npos) << r.Body;
    } else {
      EXPECT_EQ(r.Body, c.value);
    }
    if (c.err.empty()) {
      EXPECT_TRUE(r.Err.ok()) << r.Err.message();
    } else {
      // An ASSERT leaves the whole test, so the rows after a failing one are not run.
      ASSERT_FALSE(r.Err.ok());
      if (c.err != "*") {
        EXPECT_EQ(r.Err.message(), c.err);
      }
      // Checked for every failing row, as errors about the token call quote its URL, whose query
      // carries the secret.
      EXPECT_EQ(r.Err.message().find(kSecret), std::string::npos);
    }
    EXPECT_EQ(Count(support::kTokenPath), c.tokenRequests);
    EXPECT_EQ(Count(support::kTemplateSendPath), c.sendRequests);
  }
}

// Where the push runs answer a busy platform themselves, a template send answered -1 is not
// sent again at once (a QR code still is); every answer tells its HTTP status.
TEST_F(Gateway, WithoutTheBusyRepeatASendAnsweredMinusOneIsOneCall) {
  const std::string busy = R"({"errcode":-1,"errmsg":"system error"})";
  wx::Settings settings{kAppID, kSecret, "tok", kAESKey, fake->URL()};
  // Must be set before the account is made from these settings.
  settings.RepeatBusySends = false;
  wx::Account account(settings, http, log.Log());
  // Two busy answers are scripted though one call is expected: a repeat would get the same body,
  // and only the count below would reveal it.
  fake->Script(support::kTemplateSendPath, {JSON(busy), JSON(busy)});
  wx::Answer r = account.MsgTemplate(kPayload);
  EXPECT_EQ(r.Body, busy);
  // Without the repeat the error is the platform's whole answer, not the "system busy" that
  // follows a second -1.
  EXPECT_EQ(r.Err.message(), busy);
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(Count(support::kTemplateSendPath), 1u);

  fake->Script(support::kQRCreatePath, {JSON(busy)});
  EXPECT_TRUE(account.CreateQRCode("12").ok());
  EXPECT_EQ(Count(support::kQRCreatePath), 2u);

  // One busy answer is left over from the script above; this one has to replace it for the 503 to
  // come first.
  fake->Script(support::kTemplateSendPath, {{.status = 503}});
  r = account.MsgTemplate(kPayload);
  EXPECT_EQ(r.Status, 503);
  EXPECT_EQ(r.Err.message(), "Status 503 Service Unavailable");
  // (A connection closed unanswered is tried again once on a new one.)
  fake->Script(support::kTemplateSendPath, {{.drop = true}, {.drop = true}});
  r = account.MsgTemplate(kPayload);
  // No HTTP answer came, so there is no status to tell; Unanswered sets this apart from an answer
  // that reports an error.
  EXPECT_EQ(r.Status, 0);
  EXPECT_TRUE(r.Unanswered);
  EXPECT_FALSE(r.Err.ok());
}

// The day's quota of template sends, as quota/get reads it, with the token's renewal as for a
// send; an answer without the quota is an error.
TEST_F(Gateway, TemplateQuotaReadsTheDaysQuota) {
  auto q = acc->TemplateQuota();
  ASSERT_TRUE(q.ok()) << q.status().message();
  EXPECT_EQ(q->DailyLimit, 100000);
  EXPECT_EQ(q->Remain, 100000);
  auto asked = fake->Requests("/cgi-bin/openapi/quota/get");
  ASSERT_EQ(asked.size(), 1u);
  // The quota is kept per call path, so the request names the template send and not its own path.
  EXPECT_EQ(asked[0].body, R"({"cgi_path":"/cgi-bin/message/template/send"})");

  fake->Script("/cgi-bin/openapi/quota/get",
               {JSON(R"({"errcode":40001,"errmsg":"invalid credential"})"),
                JSON(R"({"errcode":0,"errmsg":"ok","quota":{"daily_limit":500,"used":120,)"
                     R"("remain":380},"rate_limit":{"call_count":5,"refresh_second":60}})")});
  q = acc->TemplateQuota();
  ASSERT_TRUE(q.ok()) << q.status().message();
  EXPECT_EQ(q->DailyLimit, 500);
  EXPECT_EQ(q->Used, 120);
  EXPECT_EQ(q->Remain, 380);

  // An errcode of 0 is not enough: without the quota member the caller gets an error quoting the
  // answer, not a quota of zeros.
  fake->Script("/cgi-bin/openapi/quota/get", {JSON(R"({"errcode":0,"errmsg":"ok"})")});
  q = acc->TemplateQuota();
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.status().message(),
            R"(quota/get: no quota in the answer: {"errcode":0,"errmsg":"ok"})");
  fake->Script("/cgi-bin/openapi/quota/get", {JSON(R"({"errcode":76021,"errmsg":"x"})")});
  EXPECT_FALSE(acc->TemplateQuota().ok());
}

TEST_F(Gateway, RenewalAfter40001RepeatsWithTheNewToken) {
  fake->Script(support::kTemplateSendPath, {JSON(R"({"errcode":40001,"errmsg":"invalid"})")});
  // Descriptor 1 is standard output, where the client's lines go. The capture stops before the
  // checks, so that their own messages are not swallowed.
  support::Capture out(1);
  wx::Answer r = acc->MsgTemplate(kPayload);
  out.Stop();
  ASSERT_TRUE(r.Err.ok()) << r.Err.message();
  auto sends = fake->Requests(support::kTemplateSendPath);
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_NE(sends[0].params.at("access_token"), sends[1].params.at("access_token"));
  EXPECT_EQ(sends[1].body, kPayload);

  // The client's own lines tell what happened and never show a credential.
  std::string text = out.Text();
  const std::string url = fake->URL() + "/cgi-bin/message/template/send?access_token=***";
  EXPECT_NE(text.find("wx: POST " + url + " Content-Type: application/json;charset=utf-8\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("wx: repeat POST " + url), std::string::npos) << text;
  EXPECT_NE(text.find("wx: cached access token dropped"), std::string::npos) << text;
  EXPECT_NE(text.find("wx: GET " + fake->URL() +
                      "/cgi-bin/token?grant_type=client_credential&"
                      "appid=wx0123456789abcdef&secret=***\n"),
            std::string::npos)
      << text;
  // Covers both tokens, the refused one and its replacement, since each was part of a logged URL.
  for (const auto& s : sends) {
    EXPECT_EQ(text.find(s.params.at("access_token")), std::string::npos);
  }
  EXPECT_EQ(text.find(kSecret), std::string::npos);
  EXPECT_EQ(text.find(kAESKey), std::string::npos);
}

// A token endpoint that accepts and never answers holds the renewal no longer than the time
// limit of a call, and the callers that waited for it end with its failure instead of trying
// again one after another; once the endpoint answers, the next call renews and sends.
TEST_F(Gateway, AHungRenewalEndsAtTheLimitAndSoDoItsWaiters) {
  using namespace std::chrono_literals;
  // A client of its own with a total limit of 1 second, so the hung call ends soon; the fixture's
  // client keeps its default limits.
  web::Client limited(log.Log(), {.Connect = 10s, .Total = 1s});
  wx::Account account(wx::Settings{kAppID, kSecret, "tok", kAESKey, fake->URL()}, limited,
                      log.Log());
  // The list is empty, so the third argument decides what a token request gets: a connection that
  // stays open without an answer.
  fake->Script(support::kTokenPath, {}, FakeAnswer{.hang = true});
  // Sized before the threads start, so each writes its own element without a lock and no reference
  // is moved by growth.
  std::vector<std::string> errors(4);
  std::vector<std::thread> callers;
  auto start = std::chrono::steady_clock::now();
  for (auto& err : errors) {
    callers.emplace_back([&] { err = account.MsgTemplate(kPayload).Err.message(); });
  }
  for (auto& t : callers) t.join();
  auto took = std::chrono::steady_clock::now() - start;
  // Four callers but one request: the others waited for the first one's result and took its
  // failure as theirs.
  EXPECT_EQ(Count(support::kTokenPath), 1u);
  EXPECT_EQ(Count(support::kTemplateSendPath), 0u);
  for (const auto& err : errors) {
    // The URL is quoted without its query, which would hold the secret.
    EXPECT_TRUE(err.starts_with("access token: GET " + fake->URL() + "/cgi-bin/token: ")) << err;
    EXPECT_NE(err.find("timed out"), std::string::npos) << err;
    EXPECT_EQ(err.find(kSecret), std::string::npos) << err;
  }
  // Four renewals one after another would take at least 4 seconds; one shared renewal takes about
  // 1.
  EXPECT_LT(took, 3s);  // one limit, not one per caller

  fake->Script(support::kTokenPath, {}, FakeAnswer{.builtin = true});
  EXPECT_TRUE(account.MsgTemplate(kPayload).Err.ok());
  EXPECT_EQ(Count(support::kTokenPath), 2u);
}

TEST_F(Gateway, CreateQRCode) {
  auto body = acc->CreateQRCode("12");
  ASSERT_TRUE(body.ok()) << body.status().message();
  EXPECT_NE(body->find(R"("ticket":)"), std::string::npos) << *body;
  auto sent = fake->Requests(support::kQRCreatePath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // The id arrives as text but is sent as a JSON number, without quotes.
  EXPECT_EQ(
      sent[0].body,
      R"({"action_name":"QR_SCENE","expire_seconds":259200,"action_info":{"scene":{"scene_id":12}}})");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json;charset=utf-8");

  // 4294967295 is 2^32 - 1, the largest id accepted; a signed 32-bit conversion would turn it into
  // -1.
  ASSERT_TRUE(acc->CreateQRCode("4294967295").ok());
  EXPECT_NE(fake->Requests(support::kQRCreatePath)[1].body.find(R"("scene_id":4294967295})"),
            std::string::npos);
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(Gateway, CreateQRCodeRefusesSceneIdsWithoutARequest) {
  // Both ends of the range are passed by one, with 0 and 4294967296. The twenty nines do not fit
  // in 64 bits, so an overflow must be refused and not wrap into range. The rest are forms that
  // lenient number parsers accept in whole or in part: signs, spaces, a fraction, hexadecimal.
  const std::string refused[] = {
      "", "abc", "0", "4294967296", "99999999999999999999", "-1", "+1", " 1", "1 ", "1.5", "0x10"};
  for (const auto& id : refused) {
    EXPECT_FALSE(acc->CreateQRCode(id).ok()) << id;
  }
  // Asked without a path, so it covers the token call too: the id is checked before anything is
  // sent.
  EXPECT_TRUE(fake->Requests().empty());
  auto lines = log.Lines();
  // One line for each refused id, in order, so lines[1] belongs to "abc".
  ASSERT_EQ(lines.size(), std::size(refused));
  EXPECT_EQ(lines[1],
            R"(CreateQRCode: scene id "abc" refused: want a decimal integer from 1 to 4294967295)");
}

TEST_F(Gateway, CreateQRCodeLogsAFailedCall) {
  fake->Script(support::kQRCreatePath, {{.status = 502}});
  EXPECT_FALSE(acc->CreateQRCode("7").ok());
  // The full list is compared: the failure is logged once, and nothing else with it.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Status 502 Bad Gateway"});
}

namespace stable {

// The force_refresh member of each stable token request so far.
std::vector<bool> Forced(FakePlatform& fake) {
  std::vector<bool> out;
  for (const auto& r : fake.Requests(support::kStableTokenPath)) {
    auto body = nlohmann::json::parse(r.body);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(body.value("grant_type", ""), "client_credential");
    EXPECT_EQ(body.value("appid", ""), kAppID);
    EXPECT_EQ(body.value("secret", ""), kSecret);
    // A request without the member counts as forced, so leaving it out fails the tests that expect
    // false.
    out.push_back(body.value("force_refresh", true));
  }
  return out;
}

}  // namespace stable

// With stable tokens two processes share one token; a refused token is asked for again in
// normal mode, and forced out only when normal mode hands back that very token, at most once in
// 30 seconds.
TEST_F(Gateway, StableTokenIsSharedAndForcedOnlyWhenNormalModeGivesTheRefusedOne) {
  // Builds an account like the fixture's, but with stable tokens; each call stands for another
  // process.
  auto stableAccount = [&] {
    return std::make_unique<wx::Account>(
        wx::Settings{kAppID, kSecret, "tok", kAESKey, fake->URL(), /*StableToken=*/true}, http,
        log.Log());
  };
  support::Capture out(1);
  auto one = stableAccount();
  ASSERT_TRUE(one->MsgTemplate(kPayload).Err.ok());
  // Another process: a cache of its own.
  std::string other = tmp.Path() + "/other";
  fs::create_directory(other);
  // Set before the second account is made. With the first one's folder it would find the cached
  // token there and ask for none, and the list below would hold one false instead of two.
  setenv("TMPDIR", other.c_str(), 1);
  auto two = stableAccount();
  ASSERT_TRUE(two->MsgTemplate(kPayload).Err.ok());
  auto sends = fake->Requests(support::kTemplateSendPath);
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].params.at("access_token"), sends[1].params.at("access_token"));
  EXPECT_THAT(stable::Forced(*fake), ::testing::ElementsAre(false, false));

  // Revoked: normal mode already hands out a new one.
  fake->Revoke(sends[0].params.at("access_token"));
  // The cached token is refused, and normal mode returns a different one, so one unforced request
  // is enough.
  ASSERT_TRUE(two->MsgTemplate(kPayload).Err.ok());
  EXPECT_THAT(stable::Forced(*fake), ::testing::ElementsAre(false, false, false));

  // Refused while normal mode still hands it out: forced once, then not again for 30 s.
  const FakeAnswer expired = JSON(R"({"errcode":42001,"errmsg":"access_token expired"})");
  // The send is refused although the token was not revoked, so normal mode returns the same token.
  // That adds a false and then, since nothing changed, a true.
  fake->Script(support::kTemplateSendPath, {expired});
  ASSERT_TRUE(two->MsgTemplate(kPayload).Err.ok());
  EXPECT_THAT(stable::Forced(*fake), ::testing::ElementsAre(false, false, false, false, true));
  fake->Script(support::kTemplateSendPath, {expired, expired});
  // Normal mode again returns the refused token, but the last forced request was moments ago. The
  // call therefore fails, adding one false and no true.
  EXPECT_FALSE(two->MsgTemplate(kPayload).Err.ok());
  EXPECT_THAT(stable::Forced(*fake),
              ::testing::ElementsAre(false, false, false, false, true, false));

  out.Stop();
  // Stable accounts leave the ordinary token endpoint alone, even when renewing.
  EXPECT_EQ(Count(support::kTokenPath), 0u);
  EXPECT_THAT(out.Text(), ::testing::HasSubstr("wx: POST " + fake->URL() +
                                               "/cgi-bin/stable_token force_refresh=true\n"));
  EXPECT_EQ(out.Text().find(kSecret), std::string::npos);
}

}  // namespace
