// The phone binding's storage: one row per follower, the latest text replacing the phone.
#include "notice/service/service.h"

namespace notice::service {

base::Status Service::InsertUser(const std::string& phone, const std::string& openid) {
  return DB
      ->Exec("insert user (openid,phone) values(?,?) ON DUPLICATE KEY UPDATE phone=? ",
             {openid, phone, phone})
      .Err;
}

}  // namespace notice::service
