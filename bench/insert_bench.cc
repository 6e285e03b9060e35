// The insert path under load: InsertMessage called from 8 threads against a local server,
// beside the same two statements (the type lookup and the insert) issued directly through
// Connector/C from 8 threads; and the lookup path: QueryMsgType of one type from 8 threads
// beside its statement issued directly. Writes two table rows to ROWS_FILE:
//   benchmark <TAB> figure <TAB> yardstick <TAB> ratio
//
//   insert_bench DSN ROWS_FILE [NOTICES_PER_THREAD]
#include <fcntl.h>
#include <mysql.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "bench_db.h"
#include "mysql/dsn.h"
#include "mysql/mysql.h"
#include "notice/database/database.h"
#include "notice/notices/intake.h"
#include "notice/notices/types.h"

namespace {

constexpr int kThreads = 8;
constexpr const char* kLookup = "SELECT * FROM `message_type` WHERE `id` = ? ORDER BY `id` LIMIT 1";
constexpr const char* kInsert =
    "INSERT INTO `message` (`msg_type_id`,`remind_type_id`,`msg_content`,`target`,`create_at`,"
    "`update_at`,`push_count`,`push_limit`) VALUES (?,?,?,?,?,?,?,?)";

using bench::Connect;
using bench::Die;
using bench::Run;

// The type lookup of type 1, prepared once on a connection and run as often as wanted.
class Lookup {
 public:
  explicit Lookup(MYSQL* m) : st_(mysql_stmt_init(m)) {
    if (mysql_stmt_prepare(st_, kLookup, std::strlen(kLookup))) {
      Die(std::string("prepare: ") + mysql_error(m));
    }
    param_.buffer_type = MYSQL_TYPE_LONGLONG;
    param_.buffer = &typeID_;
    mysql_stmt_bind_param(st_, &param_);
    std::memset(out_, 0, sizeof out_);
    for (int i = 0; i < kColumns; ++i) {
      out_[i].buffer_type = MYSQL_TYPE_STRING;
      out_[i].buffer = cells_[i];
      out_[i].buffer_length = sizeof cells_[i];
      out_[i].length = &lens_[i];
    }
  }
  ~Lookup() { mysql_stmt_close(st_); }
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  void Run() {
    if (mysql_stmt_execute(st_) || mysql_stmt_bind_result(st_, out_)) {
      Die(std::string("lookup: ") + mysql_stmt_error(st_));
    }
    while (mysql_stmt_fetch(st_) == 0) {
    }
    mysql_stmt_free_result(st_);
  }

 private:
  static constexpr int kColumns = 10;
  MYSQL_STMT* st_;
  long long typeID_ = 1;
  MYSQL_BIND param_{};
  char cells_[kColumns][256];
  unsigned long lens_[kColumns];
  MYSQL_BIND out_[kColumns];
};

// One thread of the direct lookup path: the lookup alone, n times.
void directLookup(const mysql::Config& c, int n) {
  MYSQL* m = Connect(c);
  {
    Lookup lookup(m);
    for (int i = 0; i < n; ++i) lookup.Run();
  }
  mysql_close(m);
}

// One thread of the direct path: both statements prepared once, then executed n times.
void direct(const mysql::Config& c, int n, const std::string& content, const std::string& target) {
  MYSQL* m = Connect(c);
  Lookup lookup(m);
  MYSQL_STMT* insert = mysql_stmt_init(m);
  if (mysql_stmt_prepare(insert, kInsert, std::strlen(kInsert))) {
    Die(std::string("prepare: ") + mysql_error(m));
  }

  long long msgType = 1, remind = 1, zero = 0;
  MYSQL_TIME created{};
  const char zeroDate[] = "0000-00-00";
  MYSQL_BIND in[8];
  std::memset(in, 0, sizeof in);
  in[0].buffer_type = MYSQL_TYPE_LONGLONG, in[0].buffer = &msgType;
  in[1].buffer_type = MYSQL_TYPE_LONGLONG, in[1].buffer = &remind;
  in[2].buffer_type = MYSQL_TYPE_STRING, in[2].buffer = const_cast<char*>(content.data()),
  in[2].buffer_length = content.size();
  in[3].buffer_type = MYSQL_TYPE_STRING, in[3].buffer = const_cast<char*>(target.data()),
  in[3].buffer_length = target.size();
  in[4].buffer_type = MYSQL_TYPE_DATETIME, in[4].buffer = &created;
  in[5].buffer_type = MYSQL_TYPE_STRING, in[5].buffer = const_cast<char*>(zeroDate),
  in[5].buffer_length = sizeof zeroDate - 1;
  in[6].buffer_type = MYSQL_TYPE_LONGLONG, in[6].buffer = &zero;
  in[7].buffer_type = MYSQL_TYPE_LONGLONG, in[7].buffer = &zero;
  mysql_stmt_bind_param(insert, in);

  for (int i = 0; i < n; ++i) {
    lookup.Run();

    bench::StampNow(created);
    if (mysql_stmt_execute(insert)) Die(std::string("insert: ") + mysql_stmt_error(insert));
  }
  mysql_stmt_close(insert);
  mysql_close(m);
}

notice::model::MessageReq request() {
  notice::model::MessageReq r;
  r.MsgTypeID = 1;
  r.Target = std::vector<std::string>{"openid-1", "openid-2"};
  r.Keys = {"first", "keyword1", "keyword2", "remark"};
  r.Content = {{"您的订单已发货", "#173177"}, {"A<B & C", ""}, {"2024-05-01", ""}, {"谢谢", ""}};
  return r;
}

// Notices per second of n notices from each of kThreads threads.
template <class F>
double rate(int n, F perThread) {
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&] { perThread(n); });
  for (auto& t : threads) t.join();
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return kThreads * n / took.count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) Die("usage: insert_bench DSN ROWS_FILE [NOTICES_PER_THREAD]");
  const std::string dsn = argv[1];
  const int n = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2000;
  auto parsed = mysql::ParseDSN(dsn);
  if (!parsed.ok()) Die(parsed.status().message());
  const mysql::Config& c = *parsed;

  MYSQL* admin = Connect(c);
  bench::FreshTables(admin);

  // The log goes to standard output, as in production; here that is /dev/null.
  int saved = dup(1);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  base::log::Logger log = *base::log::Init(nullptr, {});
  notice::config::Config conf;
  conf.DB = std::make_unique<notice::config::MySQLConfig>(
      notice::config::MySQLConfig{dsn, kThreads, kThreads, 0});
  auto opened = notice::database::Open(conf, log);
  if (!opened.ok()) Die("cannot open " + mysql::MaskPassword(dsn));
  notice::notices::Types types(**opened, log);
  notice::notices::Intake svc(**opened, log, types);
  const auto req = request();

  // The direct path writes what the service writes.
  std::string content, target;
  {
    auto r = svc.InsertMessage(req);
    if (!r.ok()) Die(r.status().message());
    MYSQL_RES* res = nullptr;
    Run(admin, "SELECT msg_content, target FROM message");
    res = mysql_store_result(admin);
    MYSQL_ROW row = mysql_fetch_row(res);
    content = row[0], target = row[1];
    mysql_free_result(res);
  }

  auto service = [&](int count) {
    for (int i = 0; i < count; ++i) {
      auto r = svc.InsertMessage(req);
      if (!r.ok()) Die(r.status().message());
    }
  };
  auto plain = [&](int count) { direct(c, count, content, target); };

  rate(std::max(1, n / 10), service);  // warm up both paths and the server
  rate(std::max(1, n / 10), plain);
  double best[2] = {0, 0};
  for (int round = 0; round < 3; ++round) {  // best of three: the server is shared
    Run(admin, "TRUNCATE TABLE message");
    best[0] = std::max(best[0], rate(n, plain));
    Run(admin, "TRUNCATE TABLE message");
    best[1] = std::max(best[1], rate(n, service));
  }

  // The lookup path: what GET /notice/msgtype?id=1 asks of the service.
  auto serviceLookup = [&](int count) {
    for (int i = 0; i < count; ++i) {
      if (!types.QueryMsgType(1)) Die("QueryMsgType(1) found no type");
    }
  };
  auto plainLookup = [&](int count) { directLookup(c, count); };
  const int lookups = 2 * n;
  rate(std::max(1, lookups / 10), serviceLookup);
  rate(std::max(1, lookups / 10), plainLookup);
  double bestLookup[2] = {0, 0};
  for (int round = 0; round < 3; ++round) {
    bestLookup[0] = std::max(bestLookup[0], rate(lookups, plainLookup));
    bestLookup[1] = std::max(bestLookup[1], rate(lookups, serviceLookup));
  }
  dup2(saved, 1);
  mysql_close(admin);

  const std::string threads = std::to_string(kThreads);
  bench::AddRow(argv[2],
                "insert path, notices/s: InsertMessage x" + threads +
                    " threads (yardstick: its two statements direct)",
                best[1], best[0]);
  bench::AddRow(argv[2],
                "lookup path, types/s: QueryMsgType(1) x" + threads +
                    " threads (yardstick: its statement direct)",
                bestLookup[1], bestLookup[0]);
  return 0;
}
