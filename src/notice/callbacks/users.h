// The phone binding's storage (table user): one row per follower, the latest text a follower
// sent replacing the phone.
#pragma once

#include <string>

#include "base/status.h"
#include "mysql/fwd.h"

namespace notice::callbacks {

class Users {
 public:
  // db must outlive the store.
  explicit Users(mysql::DB& db) : db_(db) {}

  // Stores phone as the phone of the follower openid.
  base::Status InsertUser(const std::string& phone, const std::string& openid);

 private:
  mysql::DB& db_;
};

}  // namespace notice::callbacks
