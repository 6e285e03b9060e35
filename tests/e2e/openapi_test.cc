// docs/openapi.yaml against the real binary: the answers of every route of the notice API (and
// of a request that matches none), with and without API keys, checked against the document by
// tests/support/openapi_check.py with Debian's JSON Schema validator; and /openapi.json on the
// operations address is that document.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "mysql/mysql.h"
#include "support/apiserver.h"
#include "support/http_client.h"
#include "support/notices.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/testdb.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Sends requests to two running servers, one open and one that wants an API key, and keeps each
// answer as a JSON record in Exchanges. The records and the served /openapi.json then go through
// files to the Python checker, whose exit status and output are tested. The order of the requests
// matters: types, notices, idempotency keys and ledger rows made early are what later requests ask
// for. At the end the same checker gets spoiled records and a wrong document, to show that it does
// report failures.
const std::string kToken = "openapi-token";
const std::string kOrigin = "Origin: https://app.example";

// The answers seen, as openapi_check.py reads them.
class Exchanges {
 public:
  // Sends the request to port; path is the document's path template (empty: no route).
  support::HttpAnswer Send(uint16_t port, const std::string& path, const std::string& method,
                           const std::string& target, std::vector<std::string> headers = {},
                           const std::string& body = "") {
    // Nothing is judged here: an answer is kept whatever its status, and a wrong one shows later,
    // in Statuses or in the checker.
    support::HttpAnswer a = support::Roundtrip(port, method, target, headers, body);
    Record(path, method, target, a);
    return a;
  }
  // Apart from Send so that an answer fetched elsewhere, such as on the thread of the 409 case,
  // can be added afterwards. all_ has no lock, so only one thread at a time may record.
  void Record(const std::string& path, const std::string& method, const std::string& target,
              const support::HttpAnswer& a) {
    nlohmann::json headers = nlohmann::json::object();
    // Assignment by name: were a header to come twice, its last value would stay.
    for (const auto& [name, value] : a.headers) headers[name] = value;
    // The list of pairs becomes one JSON object. An empty path is stored as null, which marks a
    // request that is meant to match no route.
    all_.push_back({{"method", method},
                    {"path", path.empty() ? nlohmann::json() : nlohmann::json(path)},
                    {"target", target},
                    {"status", a.status},
                    {"headers", headers},
                    {"body", a.body}});
  }
  const nlohmann::json& All() const { return all_; }
  // The statuses seen for method and path, to tell that every answer was met.
  std::set<int> Statuses(const std::string& method, const std::string& path) const {
    std::set<int> out;
    for (const auto& x : all_) {
      // The const operator[] needs the key to exist, and Record writes all of them. A null path
      // equals no string, so requests without a route count for none.
      if (x["method"] == method && x["path"] == path) out.insert(x["status"].get<int>());
    }
    return out;
  }

 private:
  // An array from the start: a default json is null and would be dumped as null instead of [] if
  // nothing was recorded.
  nlohmann::json all_ = nlohmann::json::array();
};

// Runs the checker; its exit status and what it printed.
support::ProcessResult check(const std::string& dir, const std::string& served,
                             const nlohmann::json& exchanges) {
  // Each stream is a temporary that ends with its statement, so both files are flushed and closed
  // before the checker opens them. A later call with the same dir overwrites them.
  std::ofstream(dir + "/served.json") << served;
  std::ofstream(dir + "/exchanges.json") << exchanges.dump();
  return support::RunProcess(
      {"/usr/bin/python3", std::string(NOTICE_SOURCE_DIR) + "/tests/support/openapi_check.py",
       std::string(NOTICE_SOURCE_DIR) + "/docs/openapi.yaml", dir + "/served.json",
       dir + "/exchanges.json"},
      {.timeout = 60s});
}

TEST(OpenAPI, EveryRoutesAnswersAreDescribed) {
  // Must come first: the requests below ask for type 1 and notice 1 by number, which holds only
  // when the tables start empty.
  support::ResetTables();
  support::ApiserverOptions plain;
  plain.ops = true;
  // Low enough that the target of 5000 characters below goes over it and gets the 413, while the
  // ordinary bodies stay under it.
  plain.extraConf = "[http]\nmax_body = 4096\n";
  support::Apiserver api(plain);
  support::ApiserverOptions keyed;
  keyed.extraConf = support::APIKeyTable("doc", kToken);
  // A second server, because the open one never asks for a key: the 401 answers come from here.
  support::Apiserver locked(keyed);
  const uint16_t port = api.Port();
  Exchanges x;
  const std::string json = "Content-Type: application/json";

  // Notice types.
  const std::string typeBody = R"({"type_name":"t","remind_type_id":1,"template_id":"TPL-1"})";
  // Has to precede the first POST: once a type is stored, the answer without data can no longer be
  // met.
  x.Send(port, "/notice/msgtype", "GET", "/notice/msgtype");  // null
  x.Send(port, "/notice/msgtype", "POST", "/notice/msgtype", {json, kOrigin}, typeBody);
  // The three requests with t-1 depend on their order: the first is handled and its answer kept,
  // the second repeats it exactly, the third brings another body under the same key.
  x.Send(port, "/notice/msgtype", "POST", "/notice/msgtype", {json, "Idempotency-Key: t-1"},
         typeBody);
  x.Send(port, "/notice/msgtype", "POST", "/notice/msgtype", {json, "Idempotency-Key: t-1"},
         typeBody);  // replayed
  x.Send(port, "/notice/msgtype", "POST", "/notice/msgtype", {json, "Idempotency-Key: t-1"},
         R"({"remind_type_id":2})");  // 422
  // A string where the other bodies have a number: this is the source of the route's 400 in the
  // sets below.
  x.Send(port, "/notice/msgtype", "POST", "/notice/msgtype", {json}, R"({"remind_type_id":"1"})");
  x.Send(port, "/notice/msgtype", "GET", "/notice/msgtype?id=1", {kOrigin});

  // Notices: stored, with metadata, never sent (a Warning), refused, retried.
  const std::string notice = support::NoticeBody(1, {"o-1", "o-2"});
  support::HttpAnswer first =
      x.Send(port, "/notice/message", "POST", "/notice/message", {json, kOrigin}, notice);
  // Fatal, because the ledger rows inserted below and the queries and cancellations with id=1 all
  // mean this notice.
  ASSERT_EQ(first.Header("Notice-Id"), "1");
  std::string withMetadata = notice;
  // Inserts before the closing brace: {"a":1} has 7 characters, so position 6 gives
  // {"a":1,"metadata":...}. This needs a body that ends in its brace, with nothing after it.
  withMetadata.insert(withMetadata.size() - 1, R"(,"metadata":{"order":"A-1"})");
  x.Send(port, "/notice/message", "POST", "/notice/message", {json}, withMetadata);
  // Left open after a comma; the two requests that use it add their recipients and the closing
  // brace.
  const std::string head = R"({"msg_type_id":1,"keys":["first"],"content":[{"value":"v"}],)";
  x.Send(
      port, "/notice/message", "POST", "/notice/message", {json},
      head + R"("recipients":[{"openid":"o-1","data":{"first":{"value":"w"}}},{"openid":"o-2"}]})");
  x.Send(port, "/notice/message", "POST", "/notice/message", {json},
         head + R"("recipients":[{"openid":""}]})");  // refused
  x.Send(port, "/notice/message", "POST", "/notice/message", {json},
         support::NoticeBody(0, {}));  // two warnings
  // In order: no body, JSON that breaks off, a type that is not stored, and metadata that is a
  // list instead of an object.
  for (const std::string& refused :
       {std::string(), std::string("{\"msg_type_id\":1"), support::NoticeBody(99, {"o-1"}),
        std::string(R"({"msg_type_id":1,"metadata":[1]})")}) {
    x.Send(port, "/notice/message", "POST", "/notice/message", {json}, refused);
  }
  x.Send(port, "/notice/message", "POST", "/notice/message", {json, "Idempotency-Key: a b"},
         notice);
  x.Send(port, "/notice/message", "POST", "/notice/message", {json, "Idempotency-Key: n-1"},
         notice);
  // Parsing and dumping with an indent changes the spacing, and nlohmann::json sorts the members,
  // so the bytes differ from the first request's while the notice is the same. It must still count
  // as the same request.
  x.Send(port, "/notice/message", "POST", "/notice/message", {json, "Idempotency-Key: n-1"},
         nlohmann::json::parse(notice).dump(2));  // replayed
  x.Send(port, "/notice/message", "POST", "/notice/message", {json, "Idempotency-Key: n-1"},
         withMetadata);  // 422
  x.Send(port, "/notice/message", "POST", "/notice/message", {json},
         R"({"target":[")" + std::string(5000, 'o') + R"("]})");  // 413
  // 409: the first request with a key held inside the database, the second at once.
  {
    auto locker = mysql::DB::Open(support::DSN());
    ASSERT_TRUE(locker.ok()) << locker.status().message();
    (*locker)->SetMaxOpenConns(1);
    // A table lock belongs to the connection that took it. With a pool of one, UNLOCK TABLES is
    // sure to go out on that same connection.
    ASSERT_TRUE((*locker)->Exec("LOCK TABLES message WRITE").Err.ok());
    // Plain Roundtrip instead of x.Send: this thread must not write to the records while the main
    // thread adds the 409 to them.
    auto held = std::async(std::launch::async, [&] {
      return support::Roundtrip(port, "POST", "/notice/message", {json, "Idempotency-Key: n-2"},
                                notice);
    });
    // The row shows that the held request has claimed the key. Without this wait the second
    // request could come first, claim the key and be the one that hangs.
    ASSERT_TRUE(support::WaitUntil(10s, [] {
      return support::Scalar("SELECT COUNT(*) FROM idempotency_key WHERE idem_key = 'n-2'") == "1";
    }));
    x.Send(port, "/notice/message", "POST", "/notice/message", {json, "Idempotency-Key: n-2"},
           notice);
    // Only now can the held request finish, so held.get() must come after this line.
    ASSERT_TRUE((*locker)->Exec("UNLOCK TABLES").Err.ok());
    x.Record("/notice/message", "POST", "/notice/message", held.get());
  }

  // The ledger, whole and in pages, and cancelling.
  support::Exec(
      "INSERT INTO delivery (message_id, `cycle`, `position`, openid, state, errcode, errmsg, "
      "msgid, recorded_at, sent_at, finished_at) VALUES (1, '0000-00-00', 0, 'o-1', 'delivered', "
      "0, 'ok', 7, NOW(), NOW(), NOW()), (1, '0000-00-00', 1, 'o-2', 'pending', NULL, '', NULL, "
      "NOW(), NULL, NULL)");
  const std::string delivery = "/notice/message/delivery";
  // Notice 1 has the two rows inserted above, so limit=1 cannot show them all at once; 77 is an id
  // that no notice here has.
  for (const std::string& q :
       {"?id=1", "?id=77", "?id=1&limit=1", "?id=2&after=", "?id=1&limit=1&after=z:0", "", "?id=x",
        "?id=1&limit=0", "?id=1&after=nowhere", "?id=77&limit=5"}) {
    x.Send(port, delivery, "GET", delivery + q, {kOrigin});
  }
  const std::string cancel = "/notice/message/cancel";
  // The repeated id=1 asks for a notice whose cancelling was requested just before.
  for (const std::string& q : {"?id=1", "?id=1", "?id=abc", "?id=77"}) {
    x.Send(port, cancel, "POST", cancel + q, {kOrigin});
  }
  x.Send(port, cancel, "POST", cancel, {json}, R"({"id":2})");

  // The preflight of every path, what matches no route, and the API keys' refusals.
  for (const std::string& path :
       {std::string("/notice/msgtype"), std::string("/notice/message"), cancel, delivery}) {
    // No set below covers OPTIONS, so these answers are judged by the checker alone.
    x.Send(port, path, "OPTIONS", path, {kOrigin, "Access-Control-Request-Method: POST"});
    x.Send(locked.Port(), path, "OPTIONS", path, {kOrigin});
  }
  x.Send(port, "/notice/message", "OPTIONS", "/notice/message");  // no Origin
  // The path exists, but only for other methods; the empty template says that no route is expected
  // to match.
  x.Send(port, "", "GET", "/notice/message");
  x.Send(port, "", "POST", "/nowhere", {kOrigin});
  const std::string bearer = "Authorization: Bearer " + kToken;
  // These give the 401 of each set below: no key, a wrong token, and a scheme other than Bearer.
  // The last request carries the right token.
  x.Send(locked.Port(), "/notice/msgtype", "GET", "/notice/msgtype", {kOrigin});
  x.Send(locked.Port(), "/notice/msgtype", "POST", "/notice/msgtype",
         {json, "Authorization: Bearer nope"}, typeBody);
  x.Send(locked.Port(), "/notice/message", "POST", "/notice/message", {json}, notice);
  x.Send(locked.Port(), delivery, "GET", delivery + "?id=1");
  x.Send(locked.Port(), cancel, "POST", cancel + "?id=1", {"Authorization: Basic x"});
  x.Send(locked.Port(), "/notice/msgtype", "GET", "/notice/msgtype", {bearer, kOrigin});

  // Every answer the routes give here was met.
  EXPECT_EQ(x.Statuses("POST", "/notice/message"), (std::set<int>{200, 400, 401, 409, 413, 422}));
  // The sets are compared whole, so a status that was not met fails as much as one that was not
  // expected.
  EXPECT_EQ(x.Statuses("POST", "/notice/msgtype"), (std::set<int>{200, 400, 401, 422}));
  EXPECT_EQ(x.Statuses("GET", "/notice/msgtype"), (std::set<int>{200, 401}));
  EXPECT_EQ(x.Statuses("GET", delivery), (std::set<int>{200, 400, 401}));
  EXPECT_EQ(x.Statuses("POST", cancel), (std::set<int>{200, 400, 401}));

  support::HttpAnswer served = support::Roundtrip(api.OpsPort(), "GET", "/openapi.json");
  ASSERT_EQ(served.status, 200);
  EXPECT_EQ(served.Header("Content-Type"), "application/json; charset=utf-8");
  // Only on the operations address.
  EXPECT_EQ(support::Roundtrip(port, "GET", "/openapi.json").status, 404);

  support::TempDir dir("openapi");
  support::ProcessResult r = check(dir.Path(), served.body, x.All());
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // The count proves that the checker read every record; an exit status of 0 alone would also fit
  // an empty list.
  EXPECT_THAT(r.out, HasSubstr(std::to_string(x.All().size()) + " answers checked, 0 failures"));

  // The checker finds what the document does not say: a body, a header, a status.
  nlohmann::json wrong = nlohmann::json::array();
  // e is a copy, so spoiling it leaves the records in x as they were. The first accepted notice is
  // enough, hence the break.
  for (nlohmann::json e : x.All()) {
    if (e["status"] == 200 && e["path"] == "/notice/message" && e["method"] == "POST") {
      // rows becomes a string where the document wants a number.
      e["body"] = R"({"success":true,"code":200,"message":"ok","data":{"rows":"1"}})";
      e["headers"]["Notice-Id"] = "x";
      wrong.push_back(e);
      // The second record keeps the wrong body and header, but is expected to be reported for its
      // status.
      e["status"] = 418;
      wrong.push_back(e);
      break;
    }
  }
  // Had no record matched, the list would be empty and the checks below would have nothing to
  // find.
  ASSERT_EQ(wrong.size(), 2u);
  r = check(dir.Path(), served.body, wrong);
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("POST /notice/message -> 200 body: 1 was expected (at /data/rows)"));
  EXPECT_THAT(r.out, HasSubstr("POST /notice/message -> 200 header notice-id: 'x' does not match"));
  EXPECT_THAT(r.out, HasSubstr("POST /notice/message -> 418: the status is not described"));
  // With no answers to check, the failure can come only from the served document.
  r = check(dir.Path(), "{}", nlohmann::json::array());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.out, HasSubstr("/openapi.json: is not docs/openapi.yaml"));
}

}  // namespace
