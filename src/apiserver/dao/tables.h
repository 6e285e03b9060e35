// The tables that the service creates at start-up when they are missing: those that later
// features added to deploy/schema.sql. The first three (message_type, message, user) stay the
// operator's to create.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "pkg/log/log.h"
#include "platform/base/status.h"
#include "platform/mysql/mysql.h"

namespace apiserver::dao {

struct Table {
  std::string_view name;
  // The statement that creates it, word for word as deploy/schema.sql has it.
  std::string_view create;
};

// Callbacks seen lately and the first reply each got, so that the platform's repeated
// deliveries of a callback are answered again without being handled again.
inline constexpr Table kCallbackSeen = {
    "callback_seen",
    "CREATE TABLE IF NOT EXISTS callback_seen (\n"
    "  callback_key VARBINARY(255) NOT NULL COMMENT 'msg:MsgId, or "
    "event:Event:CreateTime:FromUserName',\n"
    "  reply        TEXT           NULL COMMENT 'content of the first reply; NULL while the first "
    "delivery is handled',\n"
    "  seen_at      BIGINT         NOT NULL COMMENT 'Unix seconds of the first delivery',\n"
    "  PRIMARY KEY (callback_key),\n"
    "  KEY idx_callback_seen_at (seen_at)\n"
    ") ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci"};

// Every table the service creates when missing, in the order of creation.
inline constexpr std::array kTables = {kCallbackSeen};

// Creates each of tables that the database lacks (and logs it). A refused creation is the
// error, naming the table and the statement to run.
platform::Status EnsureTables(platform::mysql::DB& db, std::span<const Table> tables,
                              pkg::log::Logger& log);

}  // namespace apiserver::dao
