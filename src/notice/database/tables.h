// The tables that the service creates at start-up when they are missing: those that later
// features added to deploy/schema.sql. The first three (message_type, message, user) stay the
// operator's to create.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "base/fwd.h"
#include "base/status.h"
#include "mysql/fwd.h"

namespace notice::database {

// An index that a later feature added to a table the service creates: the table's statement
// has it, and a table made before it gets it at start-up.
struct Index {
  std::string_view name;
  std::string_view add;  // the statement that adds it to the table
};

struct Table {
  std::string_view name;
  // The statement that creates it, word for word as deploy/schema.sql has it.
  std::string_view create;
  // Indexes of create that an older table may lack.
  std::span<const Index> indexes = {};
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

// The console's reads of the ledger: a day's rows by state, and a notice's rows by state.
inline constexpr Index kDeliveryIndexes[] = {
    {"idx_delivery_recorded",
     "ALTER TABLE delivery ADD KEY idx_delivery_recorded (recorded_at, state)"},
    {"idx_delivery_notice_state",
     "ALTER TABLE delivery ADD KEY idx_delivery_notice_state (message_id, state)"},
};

// The delivery ledger: one row per notice, recipient and due cycle.
inline constexpr Table kDelivery = {
    "delivery",
    "CREATE TABLE IF NOT EXISTS delivery (\n"
    "  id          BIGINT      NOT NULL AUTO_INCREMENT,\n"
    "  message_id  BIGINT      NOT NULL COMMENT 'message.id',\n"
    "  cycle       DATETIME    NOT NULL COMMENT 'the due cycle; the zero date-time for a notice "
    "never sent before',\n"
    "  position    INT         NOT NULL COMMENT 'the recipient''s place in the notice''s target, "
    "from 0',\n"
    "  openid      TEXT        NOT NULL,\n"
    "  state       VARCHAR(16) NOT NULL COMMENT 'pending, sent, failed, delivered, blocked, "
    "system_failed',\n"
    "  errcode     BIGINT      NULL COMMENT 'the platform''s errcode; NULL before an answer or "
    "without one',\n"
    "  errmsg      TEXT        NOT NULL COMMENT 'the platform''s errmsg, or why the send failed',\n"
    "  msgid       BIGINT      NULL COMMENT 'the platform''s msgid of an accepted send',\n"
    "  recorded_at DATETIME    NOT NULL COMMENT 'when the run recorded the recipient as "
    "pending',\n"
    "  sent_at     DATETIME    NULL COMMENT 'when the platform answered the send',\n"
    "  finished_at DATETIME    NULL COMMENT 'CreateTime of the TEMPLATESENDJOBFINISH event',\n"
    "  PRIMARY KEY (id),\n"
    "  UNIQUE KEY uk_delivery_cycle (message_id, cycle, position),\n"
    "  KEY idx_delivery_msgid (msgid),\n"
    "  KEY idx_delivery_recorded (recorded_at, state),\n"
    "  KEY idx_delivery_notice_state (message_id, state)\n"
    ") ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci",
    kDeliveryIndexes};

// The push jobs' leases: one run of each job at a time across the instances on a database.
inline constexpr Table kJobLease = {
    "job_lease",
    "CREATE TABLE IF NOT EXISTS job_lease (\n"
    "  job    VARCHAR(64)  NOT NULL COMMENT 'SendInstantMsg, SendDelayMsg or SendPeriodMsg',\n"
    "  owner  VARCHAR(255) NOT NULL COMMENT 'host:pid:run of the last holder',\n"
    "  expiry DATETIME(6)  NOT NULL COMMENT 'UTC; the lease is free from then on',\n"
    "  PRIMARY KEY (job)\n"
    ") ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci"};

// The answers to POST requests with an Idempotency-Key, for the caller's retries.
inline constexpr Table kIdempotencyKey = {
    "idempotency_key",
    "CREATE TABLE IF NOT EXISTS idempotency_key (\n"
    "  idem_key   VARBINARY(255) NOT NULL COMMENT 'the Idempotency-Key header',\n"
    "  route      VARCHAR(64)    NOT NULL COMMENT 'POST /notice/message or POST /notice/msgtype',\n"
    "  body_hash  CHAR(64)       NOT NULL COMMENT 'SHA-256 of the request body, hex',\n"
    "  claim      CHAR(32)       NOT NULL COMMENT 'random token of the request that handles "
    "it',\n"
    "  status     INT            NULL COMMENT 'the answer''s status; NULL while the first request "
    "is handled',\n"
    "  answer     MEDIUMTEXT     NULL COMMENT 'the answer''s body',\n"
    "  notice_id  BIGINT         NULL COMMENT 'the Notice-Id header of the answer',\n"
    "  created_at BIGINT         NOT NULL COMMENT 'Unix seconds of the first request',\n"
    "  PRIMARY KEY (idem_key),\n"
    "  KEY idx_idempotency_created (created_at)\n"
    ") ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci"};

// The notices that push runs are sending right now: what cancelling a notice waits for.
inline constexpr Table kNoticeSending = {
    "notice_sending",
    "CREATE TABLE IF NOT EXISTS notice_sending (\n"
    "  message_id BIGINT       NOT NULL COMMENT 'message.id',\n"
    "  owner      VARCHAR(255) NOT NULL COMMENT 'host:pid:run of the run sending it; empty: "
    "none',\n"
    "  cancelled  TINYINT      NOT NULL DEFAULT 0 COMMENT '1: cancelled, no run starts it',\n"
    "  seen_at    DATETIME(6)  NOT NULL COMMENT 'UTC; when its run last renewed it',\n"
    "  PRIMARY KEY (message_id)\n"
    ") ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci"};

// The recipients of notices whose lists are too long for a row of message, in chunks.
inline constexpr Table kMessageRecipient = {
    "message_recipient",
    "CREATE TABLE IF NOT EXISTS message_recipient (\n"
    "  message_id BIGINT     NOT NULL COMMENT 'message.id',\n"
    "  chunk      INT        NOT NULL COMMENT 'the chunk''s place in the list, from 0',\n"
    "  openids    MEDIUMTEXT NOT NULL COMMENT 'JSON array of the chunk''s OpenIDs',\n"
    "  PRIMARY KEY (message_id, chunk)\n"
    ") ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci"};

// The data of the recipients of a notice posted with "recipients" that have their own.
inline constexpr Table kMessageRecipientData = {
    "message_recipient_data",
    "CREATE TABLE IF NOT EXISTS message_recipient_data (\n"
    "  message_id BIGINT NOT NULL COMMENT 'message.id',\n"
    "  position   INT    NOT NULL COMMENT 'the recipient''s place in the notice''s target, from "
    "0',\n"
    "  data       TEXT   NOT NULL COMMENT 'the recipient''s template fields, a JSON object in the "
    "system''s form',\n"
    "  PRIMARY KEY (message_id, position)\n"
    ") ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci"};

// The outbox of the delivery webhooks: one event per change of a ledger row's state, written in
// the change's transaction, deleted once the receiver took it.
inline constexpr Table kWebhookEvent = {
    "webhook_event",
    "CREATE TABLE IF NOT EXISTS webhook_event (\n"
    "  id         BIGINT      NOT NULL AUTO_INCREMENT,\n"
    "  type       VARCHAR(16) NOT NULL COMMENT 'the state the row took; held_back for capped, "
    "duplicate and suppressed',\n"
    "  message_id BIGINT      NOT NULL COMMENT 'message.id',\n"
    "  openid     TEXT        NOT NULL,\n"
    "  position   INT         NOT NULL COMMENT 'the recipient''s place in the notice''s target, "
    "from 0',\n"
    "  cycle      DATETIME    NOT NULL COMMENT 'the ledger row''s cycle',\n"
    "  state      VARCHAR(16) NOT NULL COMMENT 'the state the row took',\n"
    "  errcode    BIGINT      NULL COMMENT 'the row''s errcode then',\n"
    "  errmsg     TEXT        NOT NULL COMMENT 'the row''s errmsg then',\n"
    "  msgid      BIGINT      NULL COMMENT 'the row''s msgid then',\n"
    "  at         DATETIME(6) NOT NULL COMMENT 'when the row took the state',\n"
    "  PRIMARY KEY (id)\n"
    ") ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci"};

// What a caller gave with a notice: its API key's name and its metadata.
inline constexpr Table kMessageCaller = {
    "message_caller",
    "CREATE TABLE IF NOT EXISTS message_caller (\n"
    "  message_id BIGINT      NOT NULL COMMENT 'message.id',\n"
    "  api_key    VARCHAR(64) NULL COMMENT 'name of the API key the notice was posted with; NULL "
    "without keys',\n"
    "  metadata   TEXT        NULL COMMENT 'the caller''s metadata, a JSON object in the "
    "system''s form; NULL for none',\n"
    "  PRIMARY KEY (message_id)\n"
    ") ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci"};

// The recipients the platform refused for good, once per notice ([push] refusals =
// "classified").
inline constexpr Table kDeliveryRejected = {
    "delivery_rejected",
    "CREATE TABLE IF NOT EXISTS delivery_rejected (\n"
    "  message_id  BIGINT   NOT NULL COMMENT 'message.id',\n"
    "  position    INT      NOT NULL COMMENT 'the recipient''s place in the notice''s target, "
    "from 0',\n"
    "  openid      TEXT     NOT NULL,\n"
    "  errcode     BIGINT   NOT NULL COMMENT 'the platform''s refusal: 40003, 43004 or 43019',\n"
    "  errmsg      TEXT     NOT NULL,\n"
    "  rejected_at DATETIME NOT NULL COMMENT 'when the refusal was recorded',\n"
    "  PRIMARY KEY (message_id, position)\n"
    ") ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci"};

// The day's quota of template sends of each account: the pause of every instance's sends after
// errcode 45009, and the last reading of the platform's quota ([push] quota = "watch").
inline constexpr Table kPlatformQuota = {
    "platform_quota",
    "CREATE TABLE IF NOT EXISTS platform_quota (\n"
    "  appid       VARCHAR(64) NOT NULL COMMENT 'the account''s AppID',\n"
    "  paused_at   DATETIME(6) NULL COMMENT 'UTC; when a template send met errcode 45009; NULL: "
    "sending',\n"
    "  resumes_at  DATETIME(6) NULL COMMENT 'UTC; the end of that quota day',\n"
    "  next_probe  DATETIME(6) NOT NULL COMMENT 'UTC; when an instance may read the quota next "
    "during a pause',\n"
    "  daily_limit BIGINT      NULL COMMENT 'the last reading of the platform''s quota',\n"
    "  used        BIGINT      NULL,\n"
    "  remain      BIGINT      NULL,\n"
    "  read_at     DATETIME(6) NULL COMMENT 'UTC; when it was read',\n"
    "  PRIMARY KEY (appid)\n"
    ") ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci"};

// The mirror of the account's followers ([followers]): every OpenID met, followed or left.
inline constexpr Table kFollower = {
    "follower",
    "CREATE TABLE IF NOT EXISTS follower (\n"
    "  openid   VARBINARY(128) NOT NULL COMMENT 'the follower''s OpenID',\n"
    "  followed TINYINT        NOT NULL COMMENT '1: follows the account; 0: left it',\n"
    "  since    DATETIME(6)    NOT NULL COMMENT 'when it took that state, as the service learnt "
    "it',\n"
    "  seen_at  DATETIME(6)    NULL COMMENT 'when a sync or a subscribe last saw it follow; NULL: "
    "never',\n"
    "  PRIMARY KEY (openid),\n"
    "  KEY idx_follower_state (followed, seen_at)\n"
    ") ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci"};

// The followers of each tag the mirror tracks ([followers] tags).
inline constexpr Table kFollowerTag = {
    "follower_tag",
    "CREATE TABLE IF NOT EXISTS follower_tag (\n"
    "  tag_id  BIGINT         NOT NULL COMMENT 'the platform''s tag id',\n"
    "  openid  VARBINARY(128) NOT NULL COMMENT 'a follower under the tag',\n"
    "  seen_at DATETIME(6)    NOT NULL COMMENT 'the start of the sync that last listed it under "
    "the tag',\n"
    "  PRIMARY KEY (tag_id, openid)\n"
    ") ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci"};

// The last sync of the mirror with the platform's follower list, whichever instance ran it.
inline constexpr Table kFollowerSync = {
    "follower_sync",
    "CREATE TABLE IF NOT EXISTS follower_sync (\n"
    "  name        VARCHAR(16) NOT NULL COMMENT 'followers',\n"
    "  started_at  DATETIME(6) NOT NULL COMMENT 'when the last sync began',\n"
    "  finished_at DATETIME(6) NULL COMMENT 'when it ended; NULL: still going, or its instance "
    "died',\n"
    "  complete_at DATETIME(6) NULL COMMENT 'when the last complete sync ended',\n"
    "  outcome     TEXT        NOT NULL COMMENT 'what the last sync did, or why it failed',\n"
    "  PRIMARY KEY (name)\n"
    ") ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci"};

// The list of a notice to an audience of the followers, taken at its first run.
inline constexpr Table kMessageAudience = {
    "message_audience",
    "CREATE TABLE IF NOT EXISTS message_audience (\n"
    "  message_id BIGINT         NOT NULL COMMENT 'message.id',\n"
    "  position   INT            NOT NULL COMMENT 'the recipient''s place in the list, from 0',\n"
    "  openid     VARBINARY(128) NOT NULL,\n"
    "  PRIMARY KEY (message_id, position)\n"
    ") ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci"};

// Every table the service creates when missing, in the order of creation.
inline constexpr std::array kTables = {
    kCallbackSeen,  kDelivery,         kJobLease,         kIdempotencyKey,
    kMessageCaller, kNoticeSending,    kMessageRecipient, kMessageRecipientData,
    kWebhookEvent,  kDeliveryRejected, kPlatformQuota,    kFollower,
    kFollowerTag,   kFollowerSync,     kMessageAudience};

// Creates each of tables that the database lacks, and adds each of their indexes that an
// existing table lacks (and logs it). A refused creation is the error, naming the table (and
// the index) and the statement to run.
base::Status EnsureTables(mysql::DB& db, std::span<const Table> tables, base::log::Logger& log);

}  // namespace notice::database
