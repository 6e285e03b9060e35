// The notice API of the real binary over loopback, against the test database: envelopes,
// body decoding, the notice-type lookup, unmatched requests, redirects and cross-origin
// headers, checked byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "notice/notices/types.h"
#include "support/apiserver.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/testdb.h"

namespace {

using support::HttpAnswer;
using support::HttpConn;
using support::RawRequest;
using ::testing::HasSubstr;

// Compared with the whole Content-Type value, so the charset and its spacing count too.
const std::string kJSON = "application/json; charset=utf-8";
// 18 bytes, which is the Content-Length the 404 test expects.
const std::string kNotFound = "404 page not found";
// Compared byte for byte, so the two spaces before Token and the missing one before DNT belong to
// the expected value. The OPTIONS test also pins the total length, so a change here needs a new
// number there.
const std::string kAllowHeaders =
    "Authorization, Content-Length, X-CSRF-Token, id,  Token, name, optname, thumbnail, "
    "session, X_Requested_With, Accept, Origin, Host, Connection, Accept-Encoding, "
    "Accept-Language,DNT, X-CustomHeader, Keep-Alive, User-Agent, X-Requested-With, "
    "If-Modified-Since, Cache-Control, Content-Type, Pragma";
const std::string kExposeHeaders =
    "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, Cache-Control, "
    "Content-Language, Content-Type, Expires, Last-Modified, Pragma, FooBar";
// The six cross-origin header lines, as they appear in an answer's head.
const std::vector<std::string> kCorsLines = {
    "Access-Control-Allow-Origin: *\r\n",
    "Access-Control-Allow-Methods: POST, GET, OPTIONS, PUT, DELETE, UPDATE\r\n",
    "Access-Control-Allow-Headers: " + kAllowHeaders + "\r\n",
    "Access-Control-Expose-Headers: " + kExposeHeaders + "\r\n",
    "Access-Control-Max-Age: 172800\r\n",
    "Access-Control-Allow-Credentials: false\r\n",
};

// Both strings are spliced in as they stand. The message must already be escaped for JSON, as in
// \"b\", and data must be JSON text, with "null" where there is none. The code field follows ok:
// 200 or 400.
std::string envelope(bool ok, const std::string& message, const std::string& data) {
  return std::string("{\"success\":") + (ok ? "true" : "false") +
         ",\"code\":" + (ok ? "200" : "400") + ",\"message\":\"" + message + "\",\"data\":" + data +
         "}";
}

// Whether the answer carries the six cross-origin headers exactly, or none of them.
void expectCors(const HttpAnswer& a, bool want) {
  // The leading line break makes each header start a line of its own, and the one ending every
  // entry makes the value stop there, so a longer value or a name with a prefix does not match.
  for (const auto& line : kCorsLines) {
    EXPECT_EQ(a.head.find("\r\n" + line) != std::string::npos, want) << line;
  }
  // A line missing from the list above could still be there with another value, so its absence
  // alone is not enough: here no header of this family may appear at all.
  if (!want) {
    EXPECT_EQ(a.head.find("Access-Control-"), std::string::npos);
  }
}

class HttpApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { api_ = new support::Apiserver(); }
  static void TearDownTestSuite() {
    delete api_;
    api_ = nullptr;
  }
  void SetUp() override {
    support::ResetTables();
    // The server keeps the types it read for a second, and the reset gives their ids anew.
    std::this_thread::sleep_for(notice::notices::Types::kTypesKeptFor);
  }

  static HttpAnswer roundtrip(const std::string& method, const std::string& target,
                              const std::vector<std::string>& headers = {},
                              const std::string& body = "") {
    return support::Roundtrip(api_->Port(), method, target, headers, body);
  }

  static support::Apiserver* api_;
};
support::Apiserver* HttpApiTest::api_ = nullptr;

// The id of 42 is there to be ignored: the answers carry the id given by the database. The type
// name holds <, > and & to show how the answer escapes them.
const char* kTypeBody =
    R"({"id":42,"type_name":"<工单>&","sys_name":"crm","remind_type_id":3,"remind_type":"period",)"
    R"("push_date":"","push_time":"09:00","interval_time":5,"push_limit":2,"template_id":"TPL-1"})";
std::string typeJSON(int id, const std::string& templateID) {
  return "{\"ID\":" + std::to_string(id) +
         R"(,"TypeName":"\u003c工单\u003e\u0026","SysName":"crm","RemindTypeID":3,)"
         R"("RemindType":"period","PushDate":"","PushTime":"09:00","IntervalTime":5,)"
         R"("PushLimit":2,"TemplateID":")" +
         templateID + "\"}";
}

TEST_F(HttpApiTest, RegistersAndListsNoticeTypes) {
  // With no rows the data is null, not an empty array.
  HttpAnswer empty = roundtrip("GET", "/notice/msgtype");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, envelope(true, "ok", "null"));

  HttpConn conn(api_->Port());  // one keep-alive connection for the inserts
  for (int id : {1, 2}) {
    std::string body = kTypeBody;
    // The second type differs only in its template, which together with the id tells the two rows
    // apart in the lists below.
    if (id == 2) body.replace(body.find("TPL-1"), 5, "TPL-2");
    conn.Send(RawRequest("POST", "/notice/msgtype", {}, body));
    HttpAnswer a = conn.Read();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("Content-Type"), kJSON);
    EXPECT_EQ(a.body, envelope(true, "ok", typeJSON(id, "TPL-" + std::to_string(id))));
  }
  // The expected line shows every field still zero or empty, although both posted bodies had
  // values. For the second line only its beginning is checked.
  EXPECT_THAT(api_->Process().Stdout(),
              HasSubstr("receivebody====&{ID:0 TypeName: SysName: RemindTypeID:0 RemindType: "
                        "PushDate: PushTime: IntervalTime:0 PushLimit:0 TemplateID:}\n"));
  EXPECT_THAT(api_->Process().Stdout(), HasSubstr("cbody====&{"));

  const std::string one = "[" + typeJSON(1, "TPL-1") + "]";
  const std::string two = "[" + typeJSON(2, "TPL-2") + "]";
  const std::string all = "[" + typeJSON(1, "TPL-1") + "," + typeJSON(2, "TPL-2") + "]";
  const std::string form2 =
      "--B\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n2\r\n--B--\r\n";
  // The boundary B has to match the --B lines in form2. These headers go out with a GET, whose
  // body can carry the id as well.
  const std::vector<std::string> multipart = {"Content-Type: multipart/form-data; boundary=B"};
  struct Case {
    std::string target;
    std::vector<std::string> headers;
    std::string body, data;
  };
  // Three outcomes are told apart. An id that is missing, empty or not a number lists everything;
  // a number without a row gives null, also when it is too large or too small for an integer; a
  // match gives a list of one. %32 decodes to 2 and %2B2 to +2, which counts as the number 2. Of
  // two ids in the query the first wins, and the query wins over the form, which is used when the
  // query has none.
  const Case cases[] = {
      {"/notice/msgtype", {}, "", all},
      {"/notice/msgtype?id=1", {}, "", one},
      {"/notice/msgtype?id=%32", {}, "", two},
      {"/notice/msgtype?id=+2", {}, "", all},  // "+" in a query is a space: not a number
      {"/notice/msgtype?id=%2B2", {}, "", two},
      {"/notice/msgtype?id=2&id=1", {}, "", two},
      {"/notice/msgtype?id=", {}, "", all},
      {"/notice/msgtype?id=abc", {}, "", all},
      {"/notice/msgtype?id=1x", {}, "", all},
      {"/notice/msgtype?id=-1", {}, "", "null"},
      {"/notice/msgtype?id=3", {}, "", "null"},
      {"/notice/msgtype?id=99999999999999999999", {}, "", "null"},
      {"/notice/msgtype?id=-99999999999999999999", {}, "", "null"},
      {"/notice/msgtype", multipart, form2, two},
      {"/notice/msgtype?id=1", multipart, form2, one},
  };
  // These requests reuse the connection of the inserts, so each answer is read in full before the
  // next request goes out.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    conn.Send(RawRequest("GET", c.target, c.headers, c.body));
    HttpAnswer a = conn.Read();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("Content-Type"), kJSON);
    EXPECT_EQ(a.body, envelope(true, "ok", c.data));
  }
}

TEST_F(HttpApiTest, PostsNotices) {
  support::Exec(
      "INSERT INTO message_type (type_name, sys_name, remind_type_id, remind_type, push_date, "
      "push_time, interval_time, push_limit, template_id) "
      "VALUES ('t', 's', 3, 'period', '', '', 0, 0, 'TPL-9')");
  const std::string mismatch =
      "json: cannot unmarshal string into field MessageReq.msg_type_id of type int64";
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"", 400, envelope(false, "EOF", "null")},
      {" \r\n\t ", 400, envelope(false, "EOF", "null")},
      {"{\"msg_type_id\":1", 400, envelope(false, "unexpected EOF", "null")},
      {"{\"msg_type_id\":\"1\"}", 400, envelope(false, mismatch, "null")},
      {"{\"msg_type_id\":1.5}", 400,
       envelope(false,
                "json: cannot unmarshal number 1.5 into field MessageReq.msg_type_id of type "
                "int64",
                "null")},
      {"{\"msg_type_id\":7,\"keys\":[],\"content\":[]}", 400,
       envelope(false, "没有匹配的模板", "null")},
      // Keys matched ignoring case, unknown keys ignored, what follows the value ignored.
      {"{\"MSG_TYPE_ID\":1,\"id\":5,\"keys\":[\"first\"],\"content\":[{\"value\":\"a<b\","
       "\"color\":\"red\"}],\"target\":[\"o1\",\"o2\"],\"unknown\":{\"x\":[1]}} trailing text",
       200, envelope(true, "ok", "{\"rows\":1}")},
  };
  HttpConn conn(api_->Port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    conn.Send(RawRequest("POST", "/notice/message", {}, c.body));
    HttpAnswer a = conn.Read();
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.Header("Content-Type"), kJSON);
    EXPECT_EQ(a.body, c.answer);
  }
  auto rows =
      support::Query("SELECT msg_type_id, remind_type_id, msg_content, target FROM message");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "1");
  EXPECT_EQ(rows[0][1], "3");
  EXPECT_EQ(rows[0][2],
            "{\"data\":{\"first\":{\"value\":\"a\\u003cb\",\"color\":\"red\"}},"
            "\"miniprogram\":{\"appid\":\"\",\"pagepath\":\"\"},\"template_id\":\"TPL-9\"}");
  EXPECT_EQ(rows[0][3], "[\"o1\",\"o2\"]");
}

TEST_F(HttpApiTest, RefusesANoticeWithFewerContentsThanKeys) {
  support::Exec(
      "INSERT INTO message_type (type_name, sys_name, remind_type_id, remind_type, push_date, "
      "push_time, interval_time, push_limit, template_id) "
      "VALUES ('t', 's', 3, 'period', '', '', 0, 0, 'TPL-9')");
  HttpAnswer a = roundtrip("POST", "/notice/message", {},
                           R"({"msg_type_id":1,"keys":["a","b"],"content":[{"value":"x"}]})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.Header("Content-Type"), kJSON);
  EXPECT_EQ(
      a.body,
      envelope(false, R"(content has 1 entries but keys has 2: no content for key \"b\")", "null"));
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM message"), "0");
}

TEST_F(HttpApiTest, AnswersUnmatchedRequests404) {
  struct Case {
    std::string method, target;
  };
  // Near misses of real routes: a known path with another method, a lower-case method, a capital
  // letter and a doubled slash in the path. HEAD is not answered by the GET route, and "options"
  // is not taken for OPTIONS.
  const Case cases[] = {
      {"GET", "/notice/message"},  {"PUT", "/notice/msgtype"},     {"DELETE", "/wx"},
      {"HEAD", "/notice/msgtype"}, {"options", "/notice/message"}, {"GET", "/Notice/msgtype"},
      {"GET", "/notice//msgtype"}, {"PATCH", "/nowhere"},
  };
  HttpConn conn(api_->Port());
  for (bool origin : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.method + " " + c.target + (origin ? " with Origin" : ""));
      std::vector<std::string> headers;
      if (origin) headers.push_back("Origin: https://app.example");
      conn.Send(RawRequest(c.method, c.target, headers));
      // An answer to HEAD announces 18 bytes but sends none, so Read has to be told; waiting for a
      // body would upset the requests that follow on this connection.
      HttpAnswer a = conn.Read(c.method == "HEAD");
      EXPECT_EQ(a.status, 404);
      EXPECT_EQ(a.Header("Content-Type"), "text/plain");
      EXPECT_EQ(a.Header("Content-Length"), "18");
      if (c.method != "HEAD") {
        EXPECT_EQ(a.body, kNotFound);
      }
      // The Origin header changes nothing in the answer but the cross-origin lines.
      expectCors(a, origin);
    }
  }
}

TEST_F(HttpApiTest, RedirectsATrailingSlashWithoutCrossOriginHeaders) {
  struct Case {
    std::string method, target;
    int status;
    std::string location;
  };
  // GET gets 301 and POST gets 307, which obliges the client to repeat the same method and body.
  // The query moves to the new location unchanged.
  const Case cases[] = {
      {"GET", "/wx/", 301, "/wx"},
      {"GET", "/notice/msgtype/?id=1", 301, "/notice/msgtype?id=1"},
      {"POST", "/notice/message/", 307, "/notice/message"},
      {"POST", "/wx/?signature=a&nonce=b", 307, "/wx?signature=a&nonce=b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpAnswer a = roundtrip(c.method, c.target, {"Origin: https://app.example"});
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.Header("Location"), c.location);
    // Each request sent an Origin, yet a redirect carries none of the headers.
    expectCors(a, false);
    if (c.method == "GET") {
      EXPECT_EQ(a.Header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(a.body, "<a href=\"" + c.location + "\">Moved Permanently</a>.\n");
    } else {
      EXPECT_FALSE(a.HasHeader("Content-Type"));
      EXPECT_EQ(a.body, "");
    }
  }
}

TEST_F(HttpApiTest, AnswersOptionsAndSetsCrossOriginHeaders) {
  // The lengths guard the two wrapped literals above: a space lost at a line break shows up here
  // instead of as a puzzling header mismatch.
  ASSERT_EQ(kAllowHeaders.size(), 294u);
  ASSERT_EQ(kExposeHeaders.size(), 160u);
  struct Case {
    std::string name, method, target;
    std::vector<std::string> headers;
    bool cors;
  };
  // What decides is whether Origin has a value: "null" counts as one, an empty header does not.
  // The path need not be registered, and OPTIONS gets 200 in every case.
  const Case cases[] = {
      {"preflight",
       "OPTIONS",
       "/notice/message",
       {"Origin: https://app.example", "Access-Control-Request-Method: POST"},
       true},
      {"no origin", "OPTIONS", "/notice/message", {}, false},
      {"unregistered path", "OPTIONS", "/nowhere", {"Origin: null"}, true},
      {"lower-case header name", "OPTIONS", "/wx", {"origin: https://app.example"}, true},
      {"empty origin", "OPTIONS", "/wx", {"Origin: "}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer a = roundtrip(c.method, c.target, c.headers);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("Content-Type"), kJSON);
    // The body is a JSON string, so the quotes are part of it.
    EXPECT_EQ(a.body, "\"Options Request!\"");
    expectCors(a, c.cors);
  }

  // Ordinary requests get the headers too, whatever the origin's value and also when the answer is
  // a 400.
  HttpAnswer posted =
      roundtrip("POST", "/notice/msgtype", {"Origin: https://evil.example"}, kTypeBody);
  EXPECT_EQ(posted.body, envelope(true, "ok", typeJSON(1, "TPL-1")));
  expectCors(posted, true);
  HttpAnswer listed = roundtrip("GET", "/notice/msgtype?id=1", {"ORIGIN: x"});
  EXPECT_EQ(listed.body, envelope(true, "ok", "[" + typeJSON(1, "TPL-1") + "]"));
  expectCors(listed, true);
  HttpAnswer refused = roundtrip("POST", "/notice/message", {"Origin: x"}, "");
  EXPECT_EQ(refused.status, 400);
  expectCors(refused, true);
}

// A listening socket on a free loopback port, held while it lives.
class BusyPort {
 public:
  // The port in addr is left at zero, so the system picks a free one at bind; getsockname then
  // reads back which one it was.
  BusyPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot hold a port");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~BusyPort() { ::close(fd_); }
  uint16_t Port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
};

// Runs the binary with listen set as given, from a fresh directory.
support::ProcessResult runWithListen(const std::string& listen, std::chrono::milliseconds timeout) {
  std::string dir = ::testing::TempDir() + "/listen-test";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/conf.toml") << support::ApiserverConf(listen);
  return support::RunProcess({support::ApiserverPath(), "-conf", dir + "/conf.toml"},
                             {.cwd = dir, .env = {}, .timeout = timeout});
}

TEST(HttpApiStartTest, StopsWhenTheAddressIsInUse) {
  BusyPort busy;
  std::string listen = "127.0.0.1:" + std::to_string(busy.Port());
  support::ProcessResult r = runWithListen(listen, std::chrono::seconds(20));
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "listen tcp " + listen + ": bind: Address already in use\n");
}

TEST(HttpApiStartTest, AnEmptyListenServesPort80) {
  std::string dir = ::testing::TempDir() + "/listen-80";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/conf.toml") << support::ApiserverConf("");
  support::Background server({support::ApiserverPath(), "-conf", dir + "/conf.toml"},
                             {.cwd = dir, .env = {}});
  if (geteuid() != 0) {  // ports below 1024 need privileges
    auto r = server.Wait(std::chrono::seconds(20));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exitCode, 2);
    EXPECT_EQ(r->err, "listen tcp :80: bind: Permission denied\n");
    return;
  }
  ASSERT_TRUE(support::WaitForPort(80, 20000)) << server.Stderr();
  HttpAnswer a = support::Roundtrip(80, "GET", "/notice/message");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, kNotFound);
  EXPECT_TRUE(server.Running());
}

}  // namespace
