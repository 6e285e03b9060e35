// The phone binding's storage: one row per follower, the latest text replacing the phone.
#include "apiserver/service/service.h"

namespace apiserver::service {

platform::Status Service::InsertUser(const std::string& phone, const std::string& openid) {
  return DB
      ->Exec("insert user (openid,phone) values(?,?) ON DUPLICATE KEY UPDATE phone=? ",
             {openid, phone, phone})
      .Err;
}

}  // namespace apiserver::service
