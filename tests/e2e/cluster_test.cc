// The promises across instances on a real three-node Galera cluster: two instances of the real
// binary, each beside a node of its own, racing for the same push runs and the same callbacks,
// and the lease holder's node lost in the middle of a run.
#include "support/cluster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/apiserver.h"
#include "support/fakes.h"
#include "support/http_client.h"
#include "support/text.h"
#include "support/wx_sample.h"

namespace {

using support::Count;

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kAccount = "gh_account";

// Two instances of the service, one on node 1 and one on node 2, sending through the
// stand-in; their instant job runs every 20 seconds.
class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    support::ResetClusterTables();
    support::ClusterExec(
        "INSERT INTO message_type (id, type_name, remind_type_id, template_id) VALUES "
        "(1, 'cluster', 1, 'TPL-1')");
  }

  void Start(const std::string& push = "") {
    for (int node : {1, 2}) {
      support::ApiserverOptions o;
      o.dsn = support::ClusterDSN(node);
      o.apiURL = fake.URL();
      o.bindingURL = fake.URL() + std::string(support::kBindingPath);
      o.token = support::wxsample::kToken;
      o.ops = true;
      o.extraConf = "[push]\n" + support::kQuickInstantLine + push;
      instances.push_back(std::make_unique<support::Apiserver>(o));
    }
  }

  // A notice of the instant type to recipients prefix0.. through instance 0; its id.
  std::string Post(int recipients, const std::string& prefix) {
    std::string target;
    for (int i = 0; i < recipients; ++i) {
      target += (i ? ",\"" : "\"") + prefix + std::to_string(i) + "\"";
    }
    support::HttpAnswer a = support::Roundtrip(
        instances[0]->Port(), "POST", "/notice/message", {"Content-Type: application/json"},
        R"({"msg_type_id":1,"target":[)" + target +
            R"(],"keys":["first"],"content":[{"value":"Hi"}]})");
    EXPECT_EQ(a.status, 200) << a.body;
    return a.Header("Notice-Id");
  }

  std::string Stderr() const {
    std::string all;
    for (const auto& api : instances) all += api->Process().Stderr();
    return all;
  }

  support::FakePlatform fake;
  std::vector<std::unique_ptr<support::Apiserver>> instances;
};

// At each of three activations both instances race for the run: one sends each recipient its
// notice once, the other says it skipped; nothing fails.
TEST_F(ClusterTest, TwoInstancesSendEachRecipientOnce) {
  Start();
  std::map<std::string, int> expected;
  for (int round = 0; round < 3; ++round) {
    const std::string prefix = "round" + std::to_string(round) + "-";
    Post(30, prefix);
    for (int i = 0; i < 30; ++i) expected[prefix + std::to_string(i)] = 1;
    const auto next = support::NextActivation(support::kQuickInstantSchedule);
    ASSERT_TRUE(
        support::WaitUntil(next + 15s, [&] { return fake.TemplateSends() >= expected.size(); }))
        << fake.TemplateSends() << "\n"
        << Stderr();
    // Past the activation, both instances have had their turn.
    std::this_thread::sleep_until(std::max(next + 3s, std::chrono::system_clock::now()));
  }
  std::this_thread::sleep_for(2s);  // any late double would have come by now
  EXPECT_EQ(fake.SendsPerRecipient(), expected);
  // Each notice was sent by one run; the runs that lost said they skipped, and none failed.
  std::string out;
  for (const auto& api : instances) out += api->Process().Stdout();
  const std::string err = Stderr();
  EXPECT_EQ(Count(out, "message++++++++"), 3u);
  EXPECT_THAT(err, Not(HasSubstr("run failed")));
  EXPECT_THAT(err, Not(HasSubstr("its lease cannot be taken")));
  EXPECT_GE(Count(err, "SendInstantMsg skipped: "), 1u) << err;
}

// The platform delivers a callback again when an answer is slow, and a retry can reach the
// other instance: the same text and the same subscribe event posted to both at the same moment
// are handled once (one phone write, one binding report), and both answers are its reply.
TEST_F(ClusterTest, ACallbackPostedToBothInstancesIsHandledOnce) {
  Start();
  const std::string query = "/wx?signature=" + support::wxsample::kSignature +
                            "&timestamp=" + support::wxsample::kTimestamp +
                            "&nonce=" + support::wxsample::kNonce;
  auto both = [&](const std::string& body) {
    std::vector<std::future<support::HttpAnswer>> answers;
    for (const auto& api : instances) {
      answers.push_back(std::async(std::launch::async, [&api, &query, body] {
        return support::Roundtrip(api->Port(), "POST", query, {"Content-Type: text/xml"}, body);
      }));
    }
    std::vector<std::string> contents;
    for (auto& a : answers) {
      support::HttpAnswer answer = a.get();
      EXPECT_EQ(answer.status, 200);
      std::smatch m;
      if (std::regex_search(answer.body, m,
                            std::regex(R"(<Content><!\[CDATA\[(.*)\]\]></Content>)"))) {
        contents.push_back(m[1]);
      } else {
        ADD_FAILURE() << "no reply: " << answer.body;
      }
    }
    return contents;
  };
  const std::string phoneBound = "手机号绑定成功，欢迎使用";
  const std::string accountBound = "公众号绑定系统成功";
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const std::string follower = "o-text-" + std::to_string(i);
    auto contents = both(support::TextCallback(kAccount, follower, "1380013800" + std::to_string(i),
                                               "70000000000000000" + std::to_string(i)));
    EXPECT_THAT(contents, ::testing::ElementsAre(phoneBound, phoneBound));
    contents = both(support::EventCallback(kAccount, "o-event-" + std::to_string(i), "subscribe",
                                           "qrscene_" + std::to_string(100 + i),
                                           std::to_string(1700000000 + i)));
    EXPECT_THAT(contents, ::testing::ElementsAre(accountBound, accountBound));
  }
  std::string out;
  for (const auto& api : instances) out += api->Process().Stdout();
  EXPECT_EQ(Count(out, "ReceiveText: "), 10u);
  EXPECT_EQ(support::ClusterScalar("SELECT COUNT(*) FROM user"), "10");
  auto reports = fake.Requests(support::kBindingPath);
  std::map<std::string, int> perFollower;
  for (const auto& r : reports) ++perFollower[r.body];
  EXPECT_EQ(reports.size(), 10u);
  for (const auto& [body, n] : perFollower) EXPECT_EQ(n, 1) << body;
}

// A node that is not synced (here one made to lag on purpose, as while it gives a copy to a
// joining node) keeps its instance out of the runs and out of the load balancer's rotation.
TEST_F(ClusterTest, AnInstanceWhoseNodeIsNotSyncedStartsNoRun) {
  Start();
  support::ClusterExec("SET GLOBAL wsrep_desync = ON", 2);
  struct Synced {
    ~Synced() { support::ClusterExec("SET GLOBAL wsrep_desync = OFF", 2); }
  } synced;
  Post(5, "r");
  support::HttpAnswer ready = support::Roundtrip(instances[1]->OpsPort(), "GET", "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body,
            "database: the cluster node is not synced: wsrep_ready ON, "
            "wsrep_local_state_comment Donor/Desynced");
  const auto next = support::NextActivation(support::kQuickInstantSchedule);
  ASSERT_TRUE(
      instances[1]->Process().WaitStderr("skipped: its database node is not synced",
                                         std::chrono::duration_cast<std::chrono::milliseconds>(
                                             next - std::chrono::system_clock::now() + 10s)))
      << Stderr();
  EXPECT_THAT(instances[1]->Process().Stderr(),
              HasSubstr("SendInstantMsg skipped: its database node is not synced with the cluster "
                        "(wsrep_ready ON, wsrep_local_state_comment Donor/Desynced)"));
  ASSERT_TRUE(support::WaitUntil(10s, [&] { return fake.TemplateSends() == 5; }));
  const std::string metrics = support::Roundtrip(instances[1]->OpsPort(), "GET", "/metrics").body;
  std::smatch skipped;
  ASSERT_TRUE(std::regex_search(
      metrics, skipped,
      std::regex(R"(notice_push_runs_skipped_total\{job="instant",reason="not_synced"\} (\d+))")))
      << metrics;
  EXPECT_GE(std::stoi(skipped[1]), 1);

  support::ClusterExec("SET GLOBAL wsrep_desync = OFF", 2);
  EXPECT_TRUE(support::WaitUntil(10s, [&] {
    return support::Roundtrip(instances[1]->OpsPort(), "GET", "/readyz").status == 200;
  }));
}

// The day's quota on the cluster ([push] quota = "watch"): a 45009 met by the instance that
// sends pauses both instances, each on its own node (the pause is a row every node holds); once
// the quota is reset, a probe by one of them lifts the pause and the rest is sent, each
// recipient once.
TEST_F(ClusterTest, TheQuotasPauseHoldsOnEveryNode) {
  fake.SetLimits(R"({"daily_quota":40})");
  Start("concurrency = 2\nquota = \"watch\"\nquota_probe = 5\n");
  Post(60, "q");
  ASSERT_TRUE(
      support::WaitUntil(support::NextActivation(support::kQuickInstantSchedule) + 15s,
                         [&] { return Stderr().find("errcode 45009") != std::string::npos; }))
      << Stderr();
  // The next activation: both skip for the quota, on their own nodes.
  std::this_thread::sleep_until(support::NextActivation(support::kQuickInstantSchedule) + 3s);
  for (const auto& api : instances) {
    EXPECT_THAT(api->Process().Stderr(),
                HasSubstr("SendInstantMsg skipped: the platform's quota of template messages is "
                          "used up (since "))
        << Stderr();
  }
  EXPECT_EQ(fake.DeliveredMessages().size(), 40u);
  EXPECT_LE(fake.TemplateSends(), 42u);
  EXPECT_EQ(support::ClusterScalar("SELECT paused_at IS NOT NULL FROM platform_quota", 3), "1");

  fake.SetLimits(R"({"used":0})");
  ASSERT_TRUE(support::WaitUntil(support::NextActivation(support::kQuickInstantSchedule) + 20s,
                                 [&] { return fake.DeliveredMessages().size() >= 60; }))
      << Stderr();
  std::this_thread::sleep_for(2s);
  auto per = fake.DeliveredPerRecipient();
  EXPECT_EQ(per.size(), 60u);
  for (const auto& [to, n] : per) EXPECT_EQ(n, 1) << to;
  EXPECT_THAT(Stderr(), HasSubstr(": the platform shows quota again ("));
  EXPECT_THAT(Stderr(), Not(HasSubstr("run failed")));
}

// The node under the instance that holds the run's lease is killed in the middle of the run:
// that instance stops sending, the other sends the rest once the lease has run out, within two
// activations, and only the sends in flight at the loss (one per sending slot) go out twice.
// The instance on the lost node is not ready until its node has rejoined.
TEST_F(ClusterTest, TheLeaseHoldersNodeLostMidRun) {
  constexpr int kSlots = 4, kRecipients = 40;
  fake.Script(support::kTemplateSendPath, {}, support::FakeAnswer{.delayMs = 250, .builtin = true});
  Start("concurrency = " + std::to_string(kSlots) + "\n");
  Post(kRecipients, "r");
  const auto first = support::NextActivation(support::kQuickInstantSchedule);
  // Two waves of sends answered, the third under way.
  ASSERT_TRUE(support::WaitUntil(first + 15s, [&] { return fake.TemplateSends() >= 3 * kSlots; }))
      << Stderr();
  std::this_thread::sleep_for(30ms);  // well inside the wave, away from its answers
  int holder = -1;
  for (int i = 0; i < 2; ++i) {
    if (instances[i]->Process().Stdout().find("message++++++++") != std::string::npos) holder = i;
  }
  ASSERT_GE(holder, 0) << Stderr();
  const int node = holder + 1;
  support::RejoinOnExit rejoin{node};
  support::KillNode(node);
  const size_t sentAtLoss = fake.TemplateSends();

  auto ready = [&](int i) { return support::Roundtrip(instances[i]->OpsPort(), "GET", "/readyz"); };
  support::HttpAnswer lost = ready(holder);
  EXPECT_EQ(lost.status, 503);
  EXPECT_THAT(lost.body, HasSubstr("database: "));
  EXPECT_EQ(ready(1 - holder).status, 200);

  // The lease lasts 30 seconds from its last renewal: the other instance takes it over at the
  // second activation after the loss at the latest.
  const auto deadline = support::NextActivation(support::kQuickInstantSchedule) + 20s + 15s;
  ASSERT_TRUE(support::WaitUntil(deadline,
                                 [&] {
                                   auto per = fake.SendsPerRecipient();
                                   return per.size() == kRecipients;
                                 }))
      << fake.SendsPerRecipient().size() << " recipients of " << kRecipients << "\n"
      << Stderr();
  std::this_thread::sleep_for(2s);
  int doubles = 0;
  for (const auto& [to, n] : fake.SendsPerRecipient()) doubles += n - 1;
  EXPECT_LE(doubles, kSlots) << "sent at the loss: " << sentAtLoss;
  EXPECT_THAT(instances[holder]->Process().Stderr(), HasSubstr("the run stops sending"));

  support::RejoinNode(node);
  ASSERT_TRUE(support::WaitUntil(30s, [&] { return ready(holder).status == 200; }))
      << ready(holder).body;
  EXPECT_EQ(ready(holder).body, "ready");
}

}  // namespace
