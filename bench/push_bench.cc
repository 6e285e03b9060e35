// Instant runs over many due recipients against the local platform stand-in. Writes table rows
// to ROWS_FILE:
//   benchmark <TAB> figure <TAB> yardstick <TAB> ratio
// - the stand-in answering at once, concurrency 1, beside a yardstick measured in the same
//   run: one thread doing only the work that cannot be avoided per recipient, a template-send
//   POST through a reused libcurl handle followed by the stamping UPDATE through a prepared
//   statement (the run also keeps the delivery ledger and the job's lease);
// - the stand-in answering after 50 ms, at concurrency 1, 8 and 32, beside the ideal of
//   concurrency / 50 ms.
//
//   push_bench DSN ROWS_FILE PLATFORM_URL APPID SECRET [RECIPIENTS]
#include <curl/curl.h>
#include <fcntl.h>
#include <mysql.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json/value.h"
#include "base/log/log.h"
#include "bench_db.h"
#include "mysql/dsn.h"
#include "mysql/mysql.h"
#include "notice/database/database.h"
#include "notice/ledger/deliveries.h"
#include "notice/ledger/sending.h"
#include "notice/notices/intake.h"
#include "notice/notices/pushes.h"
#include "notice/notices/types.h"
#include "notice/push/job.h"
#include "notice/push/run.h"
#include "notice/push/store.h"
#include "notice/push/trace.h"
#include "web/client.h"
#include "wx/account.h"

namespace {

constexpr const char* kStamp = "UPDATE `message` SET `update_at`=? WHERE `id` = ?";

using bench::Connect;
using bench::Die;
using bench::Run;

std::string scalar(MYSQL* m, const std::string& sql) {
  Run(m, sql);
  MYSQL_RES* res = mysql_store_result(m);
  MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr;
  std::string v = row && row[0] ? row[0] : "";
  if (res) mysql_free_result(res);
  return v;
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The yardstick: for each (id, payload) one POST on one reused handle, then the UPDATE.
double yardstick(const mysql::Config& c, const std::string& url,
                 const std::vector<std::pair<long long, std::string>>& sends) {
  MYSQL* m = Connect(c);
  MYSQL_STMT* stamp = mysql_stmt_init(m);
  if (mysql_stmt_prepare(stamp, kStamp, std::strlen(kStamp))) {
    Die(std::string("prepare: ") + mysql_error(m));
  }
  MYSQL_TIME now{};
  long long id = 0;
  MYSQL_BIND in[2];
  std::memset(in, 0, sizeof in);
  in[0].buffer_type = MYSQL_TYPE_DATETIME, in[0].buffer = &now;
  in[1].buffer_type = MYSQL_TYPE_LONGLONG, in[1].buffer = &id;
  mysql_stmt_bind_param(stamp, in);

  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json;charset=utf-8");
  std::string answer;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);

  auto start = std::chrono::steady_clock::now();
  for (const auto& [msgID, payload] : sends) {
    answer.clear();
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    if (CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) Die(curl_easy_strerror(rc));
    if (answer.find("\"errcode\":0") == std::string::npos) Die("refused: " + answer);
    bench::StampNow(now);
    id = msgID;
    if (mysql_stmt_execute(stamp)) Die(std::string("update: ") + mysql_stmt_error(stamp));
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;

  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  mysql_stmt_close(stamp);
  mysql_close(m);
  return static_cast<double>(sends.size()) / took.count();
}

// Silences standard output and error (the run writes several lines per send) while it lives.
class Quiet {
 public:
  Quiet() : out_(dup(1)), err_(dup(2)) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    close(null);
  }
  ~Quiet() {
    dup2(out_, 1);
    dup2(err_, 2);
    close(out_);
    close(err_);
  }

 private:
  int out_, err_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) Die("usage: push_bench DSN ROWS_FILE PLATFORM_URL APPID SECRET [RECIPIENTS]");
  const std::string dsn = argv[1], platformURL = argv[3];
  const int n = argc > 6 ? std::max(1, std::atoi(argv[6])) : 2000;
  auto parsed = mysql::ParseDSN(dsn);
  if (!parsed.ok()) Die(parsed.status().message());
  const mysql::Config& c = *parsed;

  // The token cache file goes to a directory of the benchmark's own, under TMPDIR: bench/run.sh
  // points that into the build folder and removes it, also when the benchmark dies midway.
  std::string tmp = (std::filesystem::temp_directory_path() / "push-bench.XXXXXX").string();
  if (!mkdtemp(tmp.data())) Die("mkdtemp failed");
  setenv("TMPDIR", tmp.c_str(), 1);

  MYSQL* admin = Connect(c);
  bench::FreshTables(admin);

  // The parts as the service's main builds them.
  base::log::Logger log = *base::log::Init(nullptr, {});
  web::Client http(log);
  wx::Account account({argv[4], argv[5], "", "", platformURL}, http, log);
  // The push runs' parts as main builds them, with the given sends in flight per run.
  struct Service {
    Service(std::unique_ptr<mysql::DB> pool, wx::Account& account, base::log::Logger& log,
            int64_t concurrency)
        : db(std::move(pool)),
          types(*db, log),
          intake(*db, log, types),
          pushes(*db),
          deliveries(*db),
          sending(*db, std::chrono::seconds(30)),
          store(*db, pushes, deliveries, sending),
          parts{store, account, trace, {concurrency}} {}
    std::unique_ptr<mysql::DB> db;
    notice::notices::Types types;
    notice::notices::Intake intake;
    notice::notices::Pushes pushes;
    notice::ledger::Deliveries deliveries;
    notice::ledger::Sending sending;
    notice::push::DatabaseStore store;
    notice::push::StdTrace trace;
    notice::push::Parts parts;
  };
  auto open = [&](int64_t concurrency) {
    Quiet quiet;
    notice::config::Config conf;
    conf.DB =
        std::make_unique<notice::config::MySQLConfig>(notice::config::MySQLConfig{dsn, 8, 8, 0});
    auto opened = notice::database::Open(conf, log);
    if (!opened.ok()) Die("cannot open " + mysql::MaskPassword(dsn));
    return std::make_unique<Service>(std::move(*opened), account, log, concurrency);
  };
  std::unique_ptr<Service> svc = open(1);
  {
    Quiet quiet;
    notice::notices::Intake& service = svc->intake;

    // n due notices of one recipient each, as the service stores them.
    notice::model::MessageReq req;
    req.MsgTypeID = 1;
    req.Keys = {"first", "keyword1", "keyword2", "remark"};
    req.Content = {
        {"您的订单已发货", "#173177"}, {"A<B & C", ""}, {"2024-05-01", ""}, {"谢谢", ""}};
    for (int i = 0; i < n; ++i) {
      req.Target = std::vector<std::string>{"openid-" + std::to_string(i)};
      auto r = service.InsertMessage(req);
      if (!r.ok()) Die(r.status().message());
    }
  }

  // The yardstick posts what the run posts, with a token of its own.
  std::vector<std::pair<long long, std::string>> sends;
  {
    Run(admin, "SELECT id, msg_content, target FROM message ORDER BY id");
    MYSQL_RES* res = mysql_store_result(admin);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      auto payload = nlohmann::json::parse(row[1]);
      payload["touser"] = nlohmann::json::parse(row[2])[0];
      sends.emplace_back(std::atoll(row[0]), base::json::MarshalValue(payload));
    }
    mysql_free_result(res);
  }
  std::string token;
  {
    CURL* h = curl_easy_init();
    std::string url = platformURL + "/cgi-bin/token?grant_type=client_credential&appid=" + argv[4] +
                      "&secret=" + argv[5];
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &token);
    if (curl_easy_perform(h) != CURLE_OK) Die("token request failed");
    curl_easy_cleanup(h);
    token = nlohmann::json::parse(token).value("access_token", "");
    if (token.empty()) Die("no token");
  }
  const std::string sendURL = platformURL + "/cgi-bin/message/template/send?access_token=" + token;

  // A run: every notice due again in a new cycle, then one instant run; all n must be stamped
  // afterwards.
  auto instantRun = [&](Service& service) {
    Run(admin, "UPDATE message SET update_at = '0000-00-00'");
    Run(admin, "TRUNCATE TABLE delivery");
    auto start = std::chrono::steady_clock::now();
    {
      Quiet quiet;
      if (!notice::push::RunJob(notice::push::kInstantJob, service.parts, *service.db,
                                std::chrono::system_clock::now())
               .ok()) {
        Die("the run failed");
      }
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (scalar(admin, "SELECT COUNT(*) FROM message WHERE update_at <> '0000-00-00'") !=
        std::to_string(n)) {
      Die("the run did not deliver every notice");
    }
    return n / took.count();
  };
  auto plain = [&] {
    Run(admin, "UPDATE message SET update_at = '0000-00-00'");
    return yardstick(c, sendURL, sends);
  };

  instantRun(*svc);  // warm up: the token, the connections, the server's caches
  plain();
  double best[2] = {0, 0};
  for (int round = 0; round < 7; ++round) {  // best of seven: the machine is shared
    best[0] = std::max(best[0], plain());
    best[1] = std::max(best[1], instantRun(*svc));
  }
  bench::AddRow(argv[2],
                "instant run, sends/s: " + std::to_string(n) +
                    " due recipients to the local stand-in, with the delivery ledger "
                    "(yardstick: POST + UPDATE per recipient, one thread)",
                best[1], best[0]);

  // The platform's own pace: each answer after 50 ms.
  {
    std::string script = platformURL + "/_fake/script";
    std::string body =
        R"({"path":"/cgi-bin/message/template/send","default":{"delay_ms":50,"builtin":true}})";
    std::string answer;
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, script.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    if (curl_easy_perform(h) != CURLE_OK || answer.find("\"ok\"") == std::string::npos) {
      Die("the stand-in refused the script: " + answer);
    }
    curl_easy_cleanup(h);
  }
  constexpr double kAnswerSeconds = 0.050;
  for (int64_t concurrency : {1, 8, 32}) {
    auto service = open(concurrency);
    // One run at 1 (it takes n x 50 ms), best of three above.
    double figure = 0;
    for (int round = 0; round < (concurrency == 1 ? 1 : 3); ++round) {
      figure = std::max(figure, instantRun(*service));
    }
    bench::AddRow(argv[2],
                  "instant run at concurrency " + std::to_string(concurrency) +
                      ", sends/s: " + std::to_string(n) +
                      " due recipients, the stand-in answering after 50 ms (yardstick: ideal, "
                      "concurrency / 50 ms)",
                  figure, static_cast<double>(concurrency) / kAnswerSeconds);
  }
  mysql_close(admin);
  std::filesystem::remove_all(tmp);
  return 0;
}
