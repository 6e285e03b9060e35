-- Tables of the notice service (MariaDB 10.5+ or MySQL 5.7+), utf8mb4 throughout.
--
-- message.update_at holds the zero date-time '0000-00-00 00:00:00' until a notice is first
-- sent, so the server's sql_mode must not contain NO_ZERO_DATE (nor TRADITIONAL, which implies
-- it). MariaDB's default sql_mode admits it. Where the server's mode does not, remove those
-- flags from the global sql_mode, or have the service set its session mode through its DSN:
--   ...?parseTime=true&sql_mode=%27STRICT_TRANS_TABLES,NO_ENGINE_SUBSTITUTION%27
--
-- The push jobs compare update_at (written in the zone named by the DSN's loc, UTC by default)
-- with the server's NOW(): run the server in that zone too (default-time-zone='+00:00' for UTC,
-- or a time_zone option in the DSN).

CREATE TABLE IF NOT EXISTS message_type (
  id             BIGINT       NOT NULL AUTO_INCREMENT,
  type_name      VARCHAR(255) NOT NULL DEFAULT '',
  sys_name       VARCHAR(255) NOT NULL DEFAULT '',
  remind_type_id BIGINT       NOT NULL DEFAULT 0 COMMENT '1 instant, 2 delay, 3 period',
  remind_type    VARCHAR(255) NOT NULL DEFAULT '',
  push_date      VARCHAR(255) NOT NULL DEFAULT '',
  push_time      VARCHAR(255) NOT NULL DEFAULT '',
  interval_time  BIGINT       NOT NULL DEFAULT 0,
  push_limit     BIGINT       NOT NULL DEFAULT 0,
  template_id    VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (id)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS message (
  id             BIGINT   NOT NULL AUTO_INCREMENT,
  msg_type_id    BIGINT   NOT NULL DEFAULT 0,
  remind_type_id BIGINT   NOT NULL DEFAULT 0 COMMENT '1 instant, 2 delay, 3 period',
  msg_content    LONGTEXT NOT NULL COMMENT 'template payload, JSON',
  target         LONGTEXT NOT NULL COMMENT 'recipient OpenIDs, JSON array or null',
  create_at      DATETIME NOT NULL,
  update_at      DATETIME NOT NULL COMMENT 'last accepted send; zero date-time until then',
  status         INT      NOT NULL DEFAULT 1 COMMENT '1: picked up by the push jobs',
  push_count     BIGINT   NOT NULL DEFAULT 0,
  push_limit     BIGINT   NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_message_due (status, remind_type_id),
  KEY idx_message_type (msg_type_id)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS user (
  openid VARCHAR(128) NOT NULL,
  phone  TEXT         NOT NULL COMMENT 'exactly what the follower sent',
  PRIMARY KEY (openid)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- Callbacks seen lately and the first reply each got, so that the platform's repeated
-- deliveries of a callback (it tries three times when an answer takes over 5 seconds) are
-- answered again without being handled again, by whichever instance on this database they
-- reach. The service creates this table at start-up when it is missing and drops its entries
-- after a minute.
CREATE TABLE IF NOT EXISTS callback_seen (
  callback_key VARBINARY(255) NOT NULL COMMENT 'msg:MsgId, or event:Event:CreateTime:FromUserName',
  reply        TEXT           NULL COMMENT 'content of the first reply; NULL while the first delivery is handled',
  seen_at      BIGINT         NOT NULL COMMENT 'Unix seconds of the first delivery',
  PRIMARY KEY (callback_key),
  KEY idx_callback_seen_at (seen_at)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- The delivery ledger: one row per notice, recipient and due cycle (instant notices: the
-- update_at that made the notice due; delay and period notices: local midnight of the run's
-- date). A push run records a cycle's recipients as pending before its first send, then marks
-- each send: sent (accepted, with the platform's msgid) or failed (refused, with errcode and
-- errmsg). The platform's TEMPLATESENDJOBFINISH callback moves a sent row to delivered, blocked
-- or system_failed. Pending rows of a run that was interrupted are sent by the next run of
-- their job. The service creates this table at start-up when it is missing, and adds the
-- console's two indexes (idx_delivery_recorded, idx_delivery_notice_state) to a table made
-- before them; as the database's owner:
--   ALTER TABLE delivery ADD KEY idx_delivery_recorded (recorded_at, state);
--   ALTER TABLE delivery ADD KEY idx_delivery_notice_state (message_id, state);
-- A table made before this version has a key idx_delivery_state (state) that the service no
-- longer reads; it costs every recorded send an index change, and may be dropped:
--   ALTER TABLE delivery DROP KEY idx_delivery_state;
CREATE TABLE IF NOT EXISTS delivery (
  id          BIGINT      NOT NULL AUTO_INCREMENT,
  message_id  BIGINT      NOT NULL COMMENT 'message.id',
  cycle       DATETIME    NOT NULL COMMENT 'the due cycle; the zero date-time for a notice never sent before',
  position    INT         NOT NULL COMMENT 'the recipient''s place in the notice''s target, from 0',
  openid      TEXT        NOT NULL,
  state       VARCHAR(16) NOT NULL COMMENT 'pending, sent, failed, delivered, blocked, system_failed',
  errcode     BIGINT      NULL COMMENT 'the platform''s errcode; NULL before an answer or without one',
  errmsg      TEXT        NOT NULL COMMENT 'the platform''s errmsg, or why the send failed',
  msgid       BIGINT      NULL COMMENT 'the platform''s msgid of an accepted send',
  recorded_at DATETIME    NOT NULL COMMENT 'when the run recorded the recipient as pending',
  sent_at     DATETIME    NULL COMMENT 'when the platform answered the send',
  finished_at DATETIME    NULL COMMENT 'CreateTime of the TEMPLATESENDJOBFINISH event',
  PRIMARY KEY (id),
  UNIQUE KEY uk_delivery_cycle (message_id, cycle, position),
  KEY idx_delivery_msgid (msgid),
  KEY idx_delivery_recorded (recorded_at, state),
  KEY idx_delivery_notice_state (message_id, state)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- One lease per push job, so that of several instances on this database one runs each job at a
-- time. A run takes its job's row with one conditional UPDATE when the expiry (UTC, by the
-- database's clock) has passed, renews it while it lasts and releases it at its end; the lease
-- of a holder that died runs out by itself. The service creates this table at start-up when it
-- is missing.
CREATE TABLE IF NOT EXISTS job_lease (
  job    VARCHAR(64)  NOT NULL COMMENT 'SendInstantMsg, SendDelayMsg or SendPeriodMsg',
  owner  VARCHAR(255) NOT NULL COMMENT 'host:pid:run of the last holder',
  expiry DATETIME(6)  NOT NULL COMMENT 'UTC; the lease is free from then on',
  PRIMARY KEY (job)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- The answers to POST requests that carried an Idempotency-Key, kept for 24 hours, so that a
-- caller's retry gets the first answer again instead of storing the notice twice. A row whose
-- status is NULL is a request still being handled. The service creates this table at start-up
-- when it is missing.
CREATE TABLE IF NOT EXISTS idempotency_key (
  idem_key   VARBINARY(255) NOT NULL COMMENT 'the Idempotency-Key header',
  route      VARCHAR(64)    NOT NULL COMMENT 'POST /notice/message or POST /notice/msgtype',
  body_hash  CHAR(64)       NOT NULL COMMENT 'SHA-256 of the request body, hex',
  claim      CHAR(32)       NOT NULL COMMENT 'random token of the request that handles it',
  status     INT            NULL COMMENT 'the answer''s status; NULL while the first request is handled',
  answer     MEDIUMTEXT     NULL COMMENT 'the answer''s body',
  notice_id  BIGINT         NULL COMMENT 'the Notice-Id header of the answer',
  created_at BIGINT         NOT NULL COMMENT 'Unix seconds of the first request',
  PRIMARY KEY (idem_key),
  KEY idx_idempotency_created (created_at)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- What a caller gave with a notice, beside its row in message: the name of the API key it was
-- posted with ([[api.keys]]) and its metadata (the caller's own reference, a JSON object), which
-- the delivery route returns. Written in the same transaction as the notice's row, and only for
-- a notice that has either. The service creates this table at start-up when it is missing.
CREATE TABLE IF NOT EXISTS message_caller (
  message_id BIGINT      NOT NULL COMMENT 'message.id',
  api_key    VARCHAR(64) NULL COMMENT 'name of the API key the notice was posted with; NULL without keys',
  metadata   TEXT        NULL COMMENT 'the caller''s metadata, a JSON object in the system''s form; NULL for none',
  PRIMARY KEY (message_id)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- The notices that push runs are sending right now, one row a notice, so that cancelling a
-- notice can wait until none of its sends is in flight, whichever instance sends it, and then
-- count exactly the recipients that will not get it. A run holds its notice's row while it
-- sends it, renews seen_at every quarter of a second and deletes the row once the notice's
-- last send is recorded; a cancel marks the row cancelled (the run sees it at its next
-- renewal; on the same instance at once) and waits until the run has let go. The row of a
-- cancelled notice stays, marked, so that a run that selected the notice before the cancel
-- does not start it. The service creates this table at start-up when it is missing.
CREATE TABLE IF NOT EXISTS notice_sending (
  message_id BIGINT       NOT NULL COMMENT 'message.id',
  owner      VARCHAR(255) NOT NULL COMMENT 'host:pid:run of the run sending it; empty: none',
  cancelled  TINYINT      NOT NULL DEFAULT 0 COMMENT '1: cancelled, no run starts it',
  seen_at    DATETIME(6)  NOT NULL COMMENT 'UTC; when its run last renewed it',
  PRIMARY KEY (message_id)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- The recipients of a notice whose list is too long for one row of message (its target then
-- holds {"recipients":N,"chunks":C}): the list in chunks of at most 10,000 OpenIDs and 1 MiB,
-- each the JSON array of its part, in order, so that no statement comes near the server's
-- max_allowed_packet. Written in the transaction of the notice's row. The service creates this
-- table at start-up when it is missing.
CREATE TABLE IF NOT EXISTS message_recipient (
  message_id BIGINT     NOT NULL COMMENT 'message.id',
  chunk      INT        NOT NULL COMMENT 'the chunk''s place in the list, from 0',
  openids    MEDIUMTEXT NOT NULL COMMENT 'JSON array of the chunk''s OpenIDs',
  PRIMARY KEY (message_id, chunk)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- The data of the recipients of a notice posted with "recipients" in place of "target" that
-- have template fields of their own (the notice's target stays the list of OpenIDs): one row a
-- recipient, keyed by the notice and the recipient's place in its target, each the JSON object
-- of the recipient's fields, which replace the notice's fields of the same key or add to them.
-- Written in the transaction of the notice's row. The service creates this table at start-up
-- when it is missing.
CREATE TABLE IF NOT EXISTS message_recipient_data (
  message_id BIGINT NOT NULL COMMENT 'message.id',
  position   INT    NOT NULL COMMENT 'the recipient''s place in the notice''s target, from 0',
  data       TEXT   NOT NULL COMMENT 'the recipient''s template fields, a JSON object in the system''s form',
  PRIMARY KEY (message_id, position)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- The outbox of the caller's delivery webhooks ([webhooks] url): one event per change of a
-- ledger row's state, written in the same transaction as the change, so that every change is
-- reported and none that did not happen. One instance at a time (the holder of the lease
-- WebhookEvents in job_lease) sends them in batches in id order and deletes them once the
-- receiver answered 2xx; an event the receiver has not taken within 24 hours is dropped. Rows
-- are written only while webhooks are on. The service creates this table at start-up when it
-- is missing.
CREATE TABLE IF NOT EXISTS webhook_event (
  id         BIGINT      NOT NULL AUTO_INCREMENT,
  type       VARCHAR(16) NOT NULL COMMENT 'the state the row took; held_back for capped, duplicate and suppressed',
  message_id BIGINT      NOT NULL COMMENT 'message.id',
  openid     TEXT        NOT NULL,
  position   INT         NOT NULL COMMENT 'the recipient''s place in the notice''s target, from 0',
  cycle      DATETIME    NOT NULL COMMENT 'the ledger row''s cycle',
  state      VARCHAR(16) NOT NULL COMMENT 'the state the row took',
  errcode    BIGINT      NULL COMMENT 'the row''s errcode then',
  errmsg     TEXT        NOT NULL COMMENT 'the row''s errmsg then',
  msgid      BIGINT      NULL COMMENT 'the row''s msgid then',
  at         DATETIME(6) NOT NULL COMMENT 'when the row took the state',
  PRIMARY KEY (id)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- The recipients the platform refused for good ([push] refusals = "classified"): a template
-- send answered 40003 (invalid OpenID), 43004 (the recipient does not follow the account) or
-- 43019 (the recipient blocked it) records its recipient here, once per notice, so that the
-- notice's later cycles record it rejected from the start and never send to it again. The
-- service creates this table at start-up when it is missing.
CREATE TABLE IF NOT EXISTS delivery_rejected (
  message_id  BIGINT   NOT NULL COMMENT 'message.id',
  position    INT      NOT NULL COMMENT 'the recipient''s place in the notice''s target, from 0',
  openid      TEXT     NOT NULL,
  errcode     BIGINT   NOT NULL COMMENT 'the platform''s refusal: 40003, 43004 or 43019',
  errmsg      TEXT     NOT NULL,
  rejected_at DATETIME NOT NULL COMMENT 'when the refusal was recorded',
  PRIMARY KEY (message_id, position)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- The day's quota of template sends, one row per account ([push] quota = "watch"): a send
-- answered 45009 (the quota is used up) pauses the template sends of every instance on this
-- database until resumes_at (the end of the quota day) or until a reading of the platform's
-- quota (quota/get) shows it back; one instance at a time reads it during a pause, when
-- next_probe has passed. The last reading is kept for the console. The service creates this
-- table at start-up when it is missing.
CREATE TABLE IF NOT EXISTS platform_quota (
  appid       VARCHAR(64) NOT NULL COMMENT 'the account''s AppID',
  paused_at   DATETIME(6) NULL COMMENT 'UTC; when a template send met errcode 45009; NULL: sending',
  resumes_at  DATETIME(6) NULL COMMENT 'UTC; the end of that quota day',
  next_probe  DATETIME(6) NOT NULL COMMENT 'UTC; when an instance may read the quota next during a pause',
  daily_limit BIGINT      NULL COMMENT 'the last reading of the platform''s quota',
  used        BIGINT      NULL,
  remain      BIGINT      NULL,
  read_at     DATETIME(6) NULL COMMENT 'UTC; when it was read',
  PRIMARY KEY (appid)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- The mirror of the account's followers ([followers]): every OpenID the service has met, whether
-- it follows the account now or left it, since when (as the service learnt it), and when a sync
-- of the platform's follower list or a subscribe callback last saw it follow. The subscribe and
-- unsubscribe callbacks keep it current; a sync marks every follower it lists as seen and, once
-- complete, those it did not list as left; a send answered 43004 marks its recipient left. A
-- recipient held as left is not sent to (state unfollowed). The service creates this table at
-- start-up when it is missing.
CREATE TABLE IF NOT EXISTS follower (
  openid   VARBINARY(128) NOT NULL COMMENT 'the follower''s OpenID',
  followed TINYINT        NOT NULL COMMENT '1: follows the account; 0: left it',
  since    DATETIME(6)    NOT NULL COMMENT 'when it took that state, as the service learnt it',
  seen_at  DATETIME(6)    NULL COMMENT 'when a sync or a subscribe last saw it follow; NULL: never',
  PRIMARY KEY (openid),
  KEY idx_follower_state (followed, seen_at)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- The followers of each tag the mirror tracks ([followers] tags), as the last sync of the tag
-- listed them: a notice to {"tag": ID} goes to those of them who follow. The service creates
-- this table at start-up when it is missing.
CREATE TABLE IF NOT EXISTS follower_tag (
  tag_id  BIGINT         NOT NULL COMMENT 'the platform''s tag id',
  openid  VARBINARY(128) NOT NULL COMMENT 'a follower under the tag',
  seen_at DATETIME(6)    NOT NULL COMMENT 'the start of the sync that last listed it under the tag',
  PRIMARY KEY (tag_id, openid)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- The last sync of the mirror ([followers] sync_schedule), whichever instance ran it (one at a
-- time, under the lease SyncFollowers in job_lease): when it began and ended, when the last
-- complete one ended, and what it did. The service creates this table at start-up when it is
-- missing.
CREATE TABLE IF NOT EXISTS follower_sync (
  name        VARCHAR(16) NOT NULL COMMENT 'followers',
  started_at  DATETIME(6) NOT NULL COMMENT 'when the last sync began',
  finished_at DATETIME(6) NULL COMMENT 'when it ended; NULL: still going, or its instance died',
  complete_at DATETIME(6) NULL COMMENT 'when the last complete sync ended',
  outcome     TEXT        NOT NULL COMMENT 'what the last sync did, or why it failed',
  PRIMARY KEY (name)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- The list of a notice to an audience ("audience" in place of "target"): the followers of the
-- audience as the mirror held them when the notice's first run took them, in OpenID order, in
-- statements of 10,000; the notice's target then carries the list's size. Every later cycle,
-- resumed run and ledger position refers to this list. The service creates this table at
-- start-up when it is missing.
CREATE TABLE IF NOT EXISTS message_audience (
  message_id BIGINT         NOT NULL COMMENT 'message.id',
  position   INT            NOT NULL COMMENT 'the recipient''s place in the list, from 0',
  openid     VARBINARY(128) NOT NULL,
  PRIMARY KEY (message_id, position)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;
