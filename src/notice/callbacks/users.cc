#include "notice/callbacks/users.h"

#include "mysql/mysql.h"

namespace notice::callbacks {

base::Status Users::InsertUser(const std::string& phone, const std::string& openid) {
  // Safe to repeat: another instance binding the same follower at the same moment is a lost
  // race, not a failure.
  return mysql::RepeatOnLostRace([&] {
           return db_.Exec(
               "insert user (openid,phone) values(?,?) ON DUPLICATE KEY UPDATE phone=? ",
               {openid, phone, phone});
         })
      .Err;
}

}  // namespace notice::callbacks
