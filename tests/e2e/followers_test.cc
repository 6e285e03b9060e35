// The mirror of the account's followers end to end ([followers]): the real binary against
// MariaDB and the sandbox, whose follower list it syncs (user/get, user/tag/get) and which posts
// the subscribe and unsubscribe callbacks. A sync of 25,000 followers over three pages, then
// with 1,000 gone; a sync cut off after its first page marks no one left; notices to everyone
// and to a tag; no send to a follower who left, until they come back; two instances: one sync
// at a time, and an audience notice sent once per recipient.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "support/apiserver.h"
#include "support/browser.h"
#include "support/fakes.h"
#include "support/http_client.h"
#include "support/notices.h"
#include "support/testdb.h"
#include "support/text.h"

namespace {

using support::Count;
using support::Sample;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::string_view kToken = "test-token";
// The instant job every two seconds: the notices go out at once.
constexpr std::string_view kInstant = "*/2 * * * * *";

// The sandbox's generated OpenIDs: prefix and six digits.
std::string Generated(std::string_view prefix, int i) {
  std::string digits = std::to_string(i);
  return std::string(prefix) + std::string(6 - digits.size(), '0') + digits;
}

int64_t Followers(int followed) {
  return std::stoll(support::Scalar("SELECT COUNT(*) FROM follower WHERE followed = " +
                                    std::to_string(followed)));
}

std::string Conf(std::string_view sync, std::string_view tags = "[]", std::string_view push = "") {
  return "[push]\ninstant_schedule = \"" + std::string(kInstant) + "\"\n" + std::string(push) +
         "[followers]\nsync_schedule = \"" + std::string(sync) + "\"\ntags = " + std::string(tags) +
         "\n";
}

// The body of a notice of type to an audience ({"all":true} or {"tag":ID}).
std::string AudienceBody(int64_t type, std::string_view audience) {
  return R"({"msg_type_id":)" + std::to_string(type) + R"(,"audience":)" + std::string(audience) +
         R"(,"keys":["first"],"content":[{"value":"Hi","color":""}]})";
}

std::string CallbackURL(const support::Apiserver& api) {
  return "http://127.0.0.1:" + std::to_string(api.Port()) + "/wx";
}

// Waits for the n-th line of what on the service's standard error.
void AwaitLine(support::Apiserver& api, const std::string& what, size_t n,
               std::chrono::seconds limit = 30s) {
  ASSERT_TRUE(support::WaitUntil(limit, [&] { return Count(api.Process().Stderr(), what) >= n; }))
      << api.Process().Stderr();
}

TEST(Followers, SyncMirrorsTheListAndACutSyncMarksNoOneLeft) {
  support::ResetTables();
  support::FakePlatform fake;
  ASSERT_EQ(fake.SetFollowers(R"({"generate":{"prefix":"f-","count":25000}})"), 25000);
  support::ApiserverOptions o;
  o.apiURL = fake.URL();
  o.ops = true;
  o.extraConf = Conf("*/3 * * * * *");
  support::Apiserver api(o);

  AwaitLine(api, "followers: sync complete", 1);
  EXPECT_EQ(Followers(1), 25000);
  EXPECT_EQ(Followers(0), 0);
  // Three pages: from the start, then after the last OpenID of each full page.
  std::vector<std::string> starts;
  for (const support::FakeRequest& r : fake.Requests(support::kUserGetPath)) {
    starts.push_back(r.params.at("next_openid"));
  }
  EXPECT_THAT(starts, ::testing::ElementsAre("", "f-009999", "f-019999"));
  EXPECT_THAT(api.Process().Stderr(),
              HasSubstr("followers: sync: 25000 followers listed in 3 pages"));

  // 1,000 gone from the platform's list: one sync marks them left.
  nlohmann::json gone = nlohmann::json::array();
  for (int i = 0; i < 1000; ++i) gone.push_back(Generated("f-", i));
  ASSERT_EQ(fake.SetFollowers(nlohmann::json{{"remove", gone}}.dump()), 24000);
  const size_t done = Count(api.Process().Stderr(), "followers: sync complete");
  AwaitLine(api, "followers: sync complete", done + 1);
  // 500 more gone, and the next sync (two seconds away at least) cut off after its first page.
  fake.Script(support::kUserGetPath,
              {support::FakeAnswer{.builtin = true}, support::FakeAnswer{.status = 500}});
  gone.clear();
  for (int i = 1000; i < 1500; ++i) gone.push_back(Generated("f-", i));
  ASSERT_EQ(fake.SetFollowers(nlohmann::json{{"remove", gone}}.dump()), 23500);
  EXPECT_EQ(Followers(1), 24000);
  EXPECT_EQ(Followers(0), 1000);
  EXPECT_EQ(support::Scalar("SELECT followed FROM follower WHERE openid = 'f-000999'"), "0");
  EXPECT_EQ(support::Scalar("SELECT followed FROM follower WHERE openid = 'f-001000'"), "1");

  // The cut sync marks no one more left.
  AwaitLine(api, "followers: sync failed after 1 page of the follower list", 1);
  EXPECT_EQ(Followers(1), 24000);
  EXPECT_EQ(Followers(0), 1000);
  EXPECT_THAT(api.Process().Stderr(),
              HasSubstr("no follower was marked left, and the next sync starts afresh"));
  EXPECT_THAT(support::Scalar("SELECT outcome FROM follower_sync"),
              HasSubstr("failed after 1 page"));
  const std::string metrics = support::Roundtrip(api.OpsPort(), "GET", "/metrics").body;
  EXPECT_EQ(Sample(metrics, "notice_followers{state=\"followed\"}"), 24000) << metrics;
  EXPECT_EQ(Sample(metrics, "notice_followers{state=\"left\"}"), 1000);
  EXPECT_EQ(Sample(metrics, "notice_follower_sync_failures_total"), 1);
  EXPECT_GT(Sample(metrics, "notice_follower_sync_last_complete_timestamp_seconds"), 1.7e9);

  // The next sync starts afresh, and is whole again.
  const size_t complete = Count(api.Process().Stderr(), "followers: sync complete");
  AwaitLine(api, "followers: sync complete", complete + 1);
  EXPECT_EQ(Followers(1), 23500);
  EXPECT_EQ(Followers(0), 1500);
}

TEST(Followers, AudiencesAndNoSendsToThoseWhoLeft) {
  support::ResetTables();
  support::FakePlatform fake({.args = {"--refuse=x-1=43004"}});
  fake.SetFollowers(R"({"generate":{"prefix":"a-","count":10}})");
  fake.SetFollowers(R"({"tag":7,"add":["a-000000","a-000001","a-000002"]})");
  support::ApiserverOptions o;
  o.apiURL = fake.URL();
  o.ops = true;
  o.consoleUser = "operator";
  o.consolePassword = "followers console pw";
  o.extraConf = Conf("*/3 * * * * *", "[7]");
  support::Apiserver api(o);
  AwaitLine(api, "followers: sync complete", 1);
  EXPECT_EQ(Followers(1), 10);
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM follower_tag WHERE tag_id = 7"), "3");
  const int64_t type = support::PostType(api.Port());

  // a-000009 unfollows: the callback is answered as before and the mirror learns it.
  EXPECT_EQ(fake.PostFollowEvent(CallbackURL(api), std::string(kToken), "a-000009", false), 200);
  EXPECT_EQ(support::Scalar("SELECT followed FROM follower WHERE openid = 'a-000009'"), "0");
  // And the syncs after it agree (the sandbox's list lost it too).
  const size_t synced = Count(api.Process().Stderr(), "followers: sync complete");
  AwaitLine(api, "followers: sync complete", synced + 2);
  EXPECT_EQ(support::Scalar("SELECT followed FROM follower WHERE openid = 'a-000009'"), "0");

  // To everyone who follows: each once, none to who left; to the tag: exactly its followers.
  support::HttpAnswer all =
      support::PostJSON(api.Port(), "/notice/message", AudienceBody(type, R"({"all":true})"));
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.body, R"({"success":true,"code":200,"message":"ok","data":{"rows":1}})");
  EXPECT_EQ(all.Header("Notice-Recipients"), "9");
  // An audience the mirror cannot give, or not one at all, is refused whole.
  for (std::string_view refused : {R"({"tag":8})", R"({"tag":0})", R"({"all":false})"}) {
    support::HttpAnswer a =
        support::PostJSON(api.Port(), "/notice/message", AudienceBody(type, refused));
    EXPECT_EQ(a.status, 400) << refused << ": " << a.body;
    EXPECT_THAT(a.body, HasSubstr("audience: ")) << refused;
  }
  support::HttpAnswer beside = support::PostJSON(
      api.Port(), "/notice/message",
      R"({"msg_type_id":1,"target":["a-000001"],"audience":{"all":true},"keys":[],"content":[]})");
  EXPECT_EQ(beside.status, 400) << beside.body;
  support::HttpAnswer tag =
      support::PostJSON(api.Port(), "/notice/message", AudienceBody(type, R"({"tag":7})"));
  ASSERT_EQ(tag.status, 200) << tag.body;
  EXPECT_EQ(tag.Header("Notice-Recipients"), "3");
  ASSERT_TRUE(support::WaitUntil(support::NextActivation(kInstant) + 30s, [&] {
    return fake.DeliveredMessages().size() >= 12;
  })) << api.Process().Stderr();
  std::map<std::string, int> want;
  for (int i = 0; i < 9; ++i) want["a-00000" + std::to_string(i)] = i < 3 ? 2 : 1;
  EXPECT_EQ(fake.DeliveredPerRecipient(), want);
  EXPECT_EQ(support::States(api.Port(), all.Header("Notice-Id")).size(), 9u);
  support::HttpAnswer ledger = support::Roundtrip(
      api.Port(), "GET", "/notice/message/delivery?id=" + tag.Header("Notice-Id"));
  EXPECT_EQ(ledger.Header("Notice-Recipients"), "3");
  EXPECT_EQ(support::Scalar("SELECT target FROM message WHERE id = " + all.Header("Notice-Id")),
            R"({"audience":{"all":true},"recipients":9})");

  // A notice naming the follower who left: unfollowed, no call; the other is sent.
  const size_t sends = fake.TemplateSends();
  support::HttpAnswer named = support::PostJSON(
      api.Port(), "/notice/message", support::NoticeBody(type, {"a-000009", "a-000001"}));
  ASSERT_EQ(named.status, 200);
  ASSERT_TRUE(support::WaitUntil(support::NextActivation(kInstant) + 30s, [&] {
    return support::States(api.Port(), named.Header("Notice-Id"), true).size() == 2 &&
           fake.TemplateSends() > sends;
  }));
  std::this_thread::sleep_for(1s);
  EXPECT_THAT(support::States(api.Port(), named.Header("Notice-Id"), true),
              ::testing::UnorderedElementsAre("a-000009:unfollowed", "a-000001:sent"));
  EXPECT_EQ(fake.SendsPerRecipient().count("a-000009"), 0u);

  // Back: a subscribe callback, and the next notice is sent.
  EXPECT_EQ(fake.PostFollowEvent(CallbackURL(api), std::string(kToken), "a-000009", true), 200);
  std::string back =
      support::PostJSON(api.Port(), "/notice/message", support::NoticeBody(type, {"a-000009"}))
          .Header("Notice-Id");
  ASSERT_TRUE(support::WaitUntil(support::NextActivation(kInstant) + 30s, [&] {
    return support::States(api.Port(), back) == std::vector<std::string>{"sent"};
  })) << api.Process().Stderr();
  EXPECT_EQ(fake.SendsPerRecipient().at("a-000009"), 1);

  // A send answered 43004 marks its recipient left: the next notice to it makes no call.
  std::string refused =
      support::PostJSON(api.Port(), "/notice/message", support::NoticeBody(type, {"x-1"}))
          .Header("Notice-Id");
  ASSERT_TRUE(support::WaitUntil(support::NextActivation(kInstant) + 30s, [&] {
    return support::States(api.Port(), refused) == std::vector<std::string>{"failed"};
  }));
  EXPECT_EQ(support::Scalar("SELECT followed FROM follower WHERE openid = 'x-1'"), "0");
  std::string again =
      support::PostJSON(api.Port(), "/notice/message", support::NoticeBody(type, {"x-1"}))
          .Header("Notice-Id");
  ASSERT_TRUE(support::WaitUntil(support::NextActivation(kInstant) + 30s, [&] {
    return support::States(api.Port(), again) == std::vector<std::string>{"unfollowed"};
  }));
  EXPECT_EQ(fake.SendsPerRecipient().at("x-1"), 1);

  // The console: the followers, who left, the tags tracked and the last sync on the overview;
  // the audience of a notice on its page, and its unfollowed rows.
  const std::string console = "http://127.0.0.1:" + std::to_string(api.OpsPort()) + "/console/";
  auto out =
      support::Browse({{"login", "operator:followers console pw"},
                       {"steps",
                        {{{"go", console}},
                         {{"eval",
                           "[document.querySelector('[data-followers]').dataset.followers, "
                           "document.querySelector('[data-left]').dataset.left, "
                           "document.querySelector('[data-tags]').textContent, "
                           "document.querySelector('[data-sync]').textContent]"}},
                         {{"go", console + "notice?id=" + tag.Header("Notice-Id")}},
                         {{"eval", "document.getElementById('audience').textContent"}},
                         {{"go", console + "notice?id=" + again}},
                         {{"eval", "document.querySelector('.badge.unfollowed') !== null"}}}}});
  ASSERT_EQ(out["results"][0], 200) << out;
  EXPECT_EQ(out["results"][1][0], "10");  // a-000000..a-000009 again
  EXPECT_EQ(out["results"][1][1], "1");   // x-1
  EXPECT_EQ(out["results"][1][2], "tag 7: 3 following");
  EXPECT_THAT(out["results"][1][3].get<std::string>(), HasSubstr("complete: 10 followers listed"));
  EXPECT_EQ(out["results"][3], "tag 7");
  EXPECT_EQ(out["results"][5], true);
}

TEST(Followers, TwoInstancesSyncOneAtATimeAndSendAnAudienceOnce) {
  support::ResetTables();
  support::FakePlatform fake;
  fake.SetFollowers(R"({"generate":{"prefix":"t-","count":2000}})");
  // Each page takes a second: both instances meet at the same activation.
  fake.Script(support::kUserGetPath, {}, support::FakeAnswer{.delayMs = 1000, .builtin = true});
  support::ApiserverOptions o;
  o.apiURL = fake.URL();
  o.extraConf = Conf("*/5 * * * * *", "[]", "concurrency = 8\n");
  support::Apiserver one(o), two(o);
  auto stderrs = [&] { return one.Process().Stderr() + two.Process().Stderr(); };
  // Until an activation found the other instance syncing, and every sync begun has ended.
  ASSERT_TRUE(support::WaitUntil(20s, [&] {
    const std::string e = stderrs();
    return Count(e, "followers: sync complete") >= 1 &&
           Count(e, "followers: sync skipped: another instance is syncing") >= 1 &&
           Count(e, "followers: sync began") == Count(e, "followers: sync complete");
  })) << stderrs();
  // One sync an activation: no two began in the same second (the activations are 5 s apart).
  std::map<std::string, int> began;
  const std::regex line(R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) followers: sync began)");
  const std::string e = stderrs();
  for (std::sregex_iterator it(e.begin(), e.end(), line), end; it != end; ++it) ++began[(*it)[1]];
  EXPECT_FALSE(began.empty());
  for (const auto& [at, n] : began) EXPECT_EQ(n, 1) << at << "\n" << e;
  EXPECT_EQ(Followers(1), 2000);

  const int64_t type = support::PostType(one.Port());
  support::HttpAnswer a =
      support::PostJSON(one.Port(), "/notice/message", AudienceBody(type, R"({"all":true})"));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("Notice-Recipients"), "2000");
  ASSERT_TRUE(support::WaitUntil(support::NextActivation(kInstant) + 60s, [&] {
    return fake.DeliveredMessages().size() >= 2000;
  })) << stderrs();
  std::this_thread::sleep_until(support::NextActivation(kInstant) + 2s);
  const std::map<std::string, int> per = fake.SendsPerRecipient();
  EXPECT_EQ(per.size(), 2000u);
  for (const auto& [to, n] : per) EXPECT_EQ(n, 1) << to;
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM message_audience"), "2000");
}

TEST(Followers, AKilledRunOfAnAudienceGoesOnWithTheSameList) {
  support::ResetTables();
  support::FakePlatform fake;
  fake.SetFollowers(R"({"generate":{"prefix":"k-","count":3000}})");
  fake.Script(support::kTemplateSendPath, {}, support::FakeAnswer{.delayMs = 20, .builtin = true});
  support::ApiserverOptions o;
  o.apiURL = fake.URL();
  o.extraConf = Conf("*/2 * * * * *", "[]", "concurrency = 8\n");
  std::string id;
  {
    support::Apiserver first(o);
    AwaitLine(first, "followers: sync complete", 1);
    const int64_t type = support::PostType(first.Port());
    support::HttpAnswer a =
        support::PostJSON(first.Port(), "/notice/message", AudienceBody(type, R"({"all":true})"));
    ASSERT_EQ(a.status, 200) << a.body;
    id = a.Header("Notice-Id");
    ASSERT_TRUE(support::WaitUntil(30s, [&] { return fake.TemplateSends() >= 200; }));
    first.Process().Kill();
  }
  ASSERT_LT(fake.TemplateSends(), 3000u);
  // Followers who arrive meanwhile, before and after the list's OpenIDs, are not in it.
  support::Exec(
      "INSERT INTO follower (openid, followed, since, seen_at) VALUES "
      "('j-1', 1, NOW(), NOW()), ('l-1', 1, NOW(), NOW())");
  support::Exec("UPDATE job_lease SET expiry = UTC_TIMESTAMP(6)");
  o.extraConf = Conf("0 0 0 1 1 *", "[]", "concurrency = 8\n");
  support::Apiserver again(o);
  ASSERT_TRUE(support::WaitUntil(60s, [&] {
    return support::Scalar("SELECT COUNT(*) FROM delivery WHERE state = 'sent'") == "3000";
  })) << again.Process().Stderr();
  const std::map<std::string, int> per = fake.SendsPerRecipient();
  EXPECT_EQ(per.size(), 3000u);
  int repeated = 0;
  for (const auto& [to, n] : per) {
    EXPECT_TRUE(to.starts_with("k-")) << to;
    EXPECT_LE(n, 2) << to;
    repeated += n > 1 ? 1 : 0;
  }
  EXPECT_LE(repeated, 8);  // at most the sends in flight at the kill
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM message_audience"), "3000");
  EXPECT_EQ(support::Scalar("SELECT target FROM message WHERE id = " + id),
            R"({"audience":{"all":true},"recipients":3000})");
}

}  // namespace
