// The service object that every notice operation runs on.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "apiserver/config/config.h"
#include "apiserver/model/http/http.h"
#include "apiserver/model/model.h"
#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/mysql/mysql.h"

namespace apiserver::service {

class Service {
 public:
  explicit Service(std::shared_ptr<platform::mysql::DB> db) : DB(std::move(db)) {}

  // Notice registration.
  platform::Result<std::optional<model::MessageType>> InsertMessageType(
      const model::http::MessageTypeReq& req);
  std::optional<std::vector<model::MessageType>> QueryMsgType(int64_t id);
  platform::Result<std::optional<model::http::MessageResp>> InsertMessage(
      const model::http::MessageReq& req);

  // The push jobs' selection and stamping.
  platform::Result<std::vector<model::Message>> getMsgByType(int64_t remindType);
  using Value = std::variant<int64_t, platform::Time>;
  platform::Error UpdateMessage(int64_t remindType, int64_t id,
                                const std::map<std::string, Value>& values);

  // Phone binding.
  platform::Error InsertUser(const std::string& phone, const std::string& openid);

  std::shared_ptr<platform::mysql::DB> DB;
};

// The one service object; set once by New.
extern Service* svc;

// Opens the database, sets svc and starts the push jobs. Returns none when the database could
// not be opened (the failure is logged).
Service* New(const config::Config& conf);

}  // namespace apiserver::service
