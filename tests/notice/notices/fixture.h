// The notice store's tests' fixture: the service's parts on the test database, and notices and
// types written directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "notice/model/api.h"
#include "support/service.h"
#include "support/testdb.h"

namespace notice::notices {

class MessageTest : public support::ServiceTest {
 protected:
  // Adds a notice type directly; returns its id.
  static int64_t AddType(const std::string& templateID, int64_t remindType) {
    support::Exec(
        "INSERT INTO message_type (type_name, remind_type_id, template_id) VALUES ('t', " +
        std::to_string(remindType) + ", '" + templateID + "')");
    return std::stoll(support::Scalar("SELECT MAX(id) FROM message_type"));
  }
  static model::MessageReq Req(int64_t type, std::vector<std::string> keys,
                               std::vector<model::Tag> content) {
    model::MessageReq r;
    r.MsgTypeID = type;
    r.Keys = std::move(keys);
    r.Content = std::move(content);
    r.Target = std::vector<std::string>{"openid-1"};
    return r;
  }
  static std::string Stored(const std::string& column) {
    return support::Scalar("SELECT " + column + " FROM message");
  }
};

}  // namespace notice::notices
