// Pieces of SQL that the notices' statements (message.cc) and the ledger's (delivery.cc) share.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "apiserver/service/service.h"
#include "platform/base/status.h"
#include "platform/mysql/mysql.h"

namespace apiserver::service::internal {

// A notice's send limit: its own when above 0, else its type's, else 1 (once). Over the
// notice m joined with its type mt.
inline constexpr const char* kPushLimit =
    "case when m.push_limit > 0 then m.push_limit when mt.push_limit > 0 then mt.push_limit "
    "else 1 end";

// Appends one "`column`=?" per value to sql, comma-separated, in byte order of the column
// names, each name after prefix (a table alias and its dot, or nothing), and the values to
// args. A name that is not a plain column name is refused.
platform::Status AppendSets(const std::map<std::string, Service::Value>& values,
                            std::string_view prefix, std::string& sql,
                            std::vector<platform::mysql::Value>& args);

}  // namespace apiserver::service::internal
