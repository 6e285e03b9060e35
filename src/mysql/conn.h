// One client connection with its cache of prepared statements. Used by one thread at a time.
#pragma once

#include <mysql.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/status.h"
#include "mysql/rows.h"
#include "mysql/zone.h"

namespace mysql {

struct Config;

class Conn {
 public:
  // Connects, logs in and prepares the session (collation, SET NAMES, session variables).
  static base::StatusOr<std::unique_ptr<Conn>> Open(const Config& config, const Zone& zone);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  struct Done {
    base::Status err;
    int64_t affected = 0;
    int64_t insertID = 0;
  };
  // Runs sql as a prepared statement (prepared once per connection) with args; the rows of a
  // query go to rows, when given.
  Done Run(std::string_view sql, const std::vector<Value>& args, Rows* rows);
  base::Status Ping();
  // A statement without parameters and without result rows, as text.
  base::Status Plain(const std::string& sql) { return query(sql); }

  // Whether an idle connection still looks usable: the server has not closed it meanwhile.
  bool Alive() const;
  // Whether a statement found the connection lost; it must not be reused.
  bool Broken() const { return broken_; }
  std::chrono::steady_clock::time_point OpenedAt() const { return openedAt_; }

 private:
  Conn(MYSQL* m, const Zone& zone) : m_(m), zone_(zone) {}
  base::Status query(const std::string& sql);  // a plain statement, without parameters
  base::Status connError();
  base::Status stmtError(MYSQL_STMT* st);
  MYSQL_STMT* prepared(std::string_view sql, base::Status& err);
  void forget(std::string_view sql);
  base::Status readRows(MYSQL_STMT* st, MYSQL_RES* meta, Rows& rows);

  MYSQL* m_;
  Zone zone_;
  bool broken_ = false;
  std::chrono::steady_clock::time_point openedAt_ = std::chrono::steady_clock::now();
  std::unordered_map<std::string, MYSQL_STMT*> stmts_;
};

// "Error 1045 (28000): Access denied ..."; numbers of the client library (2000 on) are
// kUnavailable.
base::Status ServerError(unsigned number, const char* state, const char* message);

}  // namespace mysql
