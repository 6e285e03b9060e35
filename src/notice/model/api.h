// The records of the notice API: request bodies, results and the response envelope.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/raw.h"
#include "base/packed_strings.h"
#include "base/reflect.h"
#include "base/time.h"
#include "notice/model/model.h"

namespace notice::model {

struct Tag {
  std::string Value;
  std::string Color;

  static constexpr std::string_view kTypeName = "http.Tag";
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field{"Value", "value", "", &Tag::Value},
                      Field{"Color", "color", "", &Tag::Color}};
  }
};

struct Miniprogram {
  std::string AppID;
  std::string PagePath;

  static constexpr std::string_view kTypeName = "http.Miniprogram";
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field{"AppID", "appid", "", &Miniprogram::AppID},
                      Field{"PagePath", "pagepath", "", &Miniprogram::PagePath}};
  }
};

// A request body; like MessageTypeReq it accepts every value.
struct MessageReq {
  int64_t MsgTypeID = 0;
  model::Miniprogram Miniprogram;
  // None when the body gave no list (null); kept packed, since a list can hold a million.
  std::optional<base::PackedStrings> Target;
  std::vector<std::string> Keys;
  std::vector<Tag> Content;

  static constexpr std::string_view kTypeName = "http.MessageReq";
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field{"MsgTypeID", "msg_type_id", "", &MessageReq::MsgTypeID},
                      Field{"Miniprogram", "miniprogram", "", &MessageReq::Miniprogram},
                      Field{"Target", "target", "", &MessageReq::Target},
                      Field{"Keys", "keys", "", &MessageReq::Keys},
                      Field{"Content", "content", "", &MessageReq::Content}};
  }
};

// One recipient of a notice posted with "recipients" in place of "target": its OpenID, and the
// template fields it gets in place of the notice's own of the same key, or beside them.
struct RecipientReq {
  std::string OpenID;
  std::map<std::string, Tag> Data;

  static constexpr std::string_view kTypeName = "http.RecipientReq";
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field{"OpenID", "openid", "", &RecipientReq::OpenID},
                      Field{"Data", "data", "", &RecipientReq::Data}};
  }
};

// The members of a notice's body beyond MessageReq, kept out of its log line: what the caller
// gives for itself.
struct MessageExtras {
  // The caller's own reference, a JSON object as the caller wrote it; empty: none (or null).
  base::json::Raw Metadata;
  // The recipients with data of their own (RecipientReq each), the list as the caller wrote it,
  // read one recipient at a time; empty: none (or null).
  base::json::Raw Recipients{};
  // With [followers]: the audience in place of the target, {"all":true} or {"tag":ID}, as the
  // caller wrote it; empty: none (or null). Without, it is not read.
  base::json::Raw Audience{};

  static constexpr std::string_view kTypeName = "http.MessageExtras";
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field{"Metadata", "metadata", "", &MessageExtras::Metadata},
                      Field{"Recipients", "recipients", "", &MessageExtras::Recipients},
                      Field{"Audience", "audience", "", &MessageExtras::Audience}};
  }
};

struct MessageTypeReq {
  int64_t ID = 0;  // decoded but never used: the table assigns ids
  std::string TypeName;
  std::string SysName;
  int64_t RemindTypeID = 0;
  std::string RemindType;
  std::string PushDate;
  std::string PushTime;
  int64_t IntervalTime = 0;
  int64_t PushLimit = 0;
  std::string TemplateID;

  static constexpr std::string_view kTypeName = "http.MessageTypeReq";
  static constexpr auto Fields() {
    using base::Field;
    using R = MessageTypeReq;
    return std::tuple{Field{"ID", "id", "", &R::ID},
                      Field{"TypeName", "type_name", "", &R::TypeName},
                      Field{"SysName", "sys_name", "", &R::SysName},
                      Field{"RemindTypeID", "remind_type_id", "", &R::RemindTypeID},
                      Field{"RemindType", "remind_type", "", &R::RemindType},
                      Field{"PushDate", "push_date", "", &R::PushDate},
                      Field{"PushTime", "push_time", "", &R::PushTime},
                      Field{"IntervalTime", "interval_time", "", &R::IntervalTime},
                      Field{"PushLimit", "push_limit", "", &R::PushLimit},
                      Field{"TemplateID", "template_id", "", &R::TemplateID}};
  }
};

struct MessageResp {
  int64_t Rows = 0;
  int64_t ID = 0;  // the new notice's id: the Notice-Id header, not part of the body
  // Why no push job will send the notice as stored (the Warning header); empty: they will.
  std::vector<std::string> NeverSent{};
  // A notice to an audience: its tag (0: every follower); none: a list. Not part of the body.
  std::optional<int64_t> AudienceTag{};

  static constexpr std::string_view kTypeName = "http.MessageResp";
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field{"Rows", "rows", "", &MessageResp::Rows}};
  }
};

// The answer to cancelling a notice: its id, and the recipients of its current cycle that will
// not get it.
struct CancelResp {
  int64_t ID = 0;
  int64_t Cancelled = 0;

  static constexpr std::string_view kTypeName = "http.CancelResp";
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field{"ID", "id", "", &CancelResp::ID},
                      Field{"Cancelled", "cancelled", "", &CancelResp::Cancelled}};
  }
};

// A page of a notice's delivery ledger (GET /notice/message/delivery with limit or after).
struct DeliveryPage {
  std::string Status;                     // active, or cancelled (status 0)
  std::map<std::string, int64_t> Counts;  // the notice's ledger rows by state, every cycle
  std::vector<Delivery> Rows;
  std::optional<std::string> Next;  // the after of the next page; none after the last
  base::json::Raw Metadata;         // the caller's, as stored; none: null

  static constexpr std::string_view kTypeName = "http.DeliveryPage";
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field{"Status", "status", "", &DeliveryPage::Status},
                      Field{"Counts", "counts", "", &DeliveryPage::Counts},
                      Field{"Rows", "rows", "", &DeliveryPage::Rows},
                      Field{"Next", "next", "", &DeliveryPage::Next},
                      Field{"Metadata", "metadata", "", &DeliveryPage::Metadata}};
  }
};

// An event of the delivery webhooks: a change of a ledger row's state as the caller's
// receiver gets it (see ledger/events.h), with the notice's metadata.
struct WebhookEvent {
  int64_t ID = 0;
  std::string Type;  // the state, or held_back for the sending controls' three
  int64_t NoticeID = 0;
  std::string OpenID;
  int64_t Position = 0;
  base::Time Cycle;
  std::string State;
  std::optional<int64_t> Errcode;
  std::string Errmsg;
  std::optional<int64_t> MsgID;
  base::Time At;             // when the row took the state
  base::json::Raw Metadata;  // the caller's, as stored; none: null

  static constexpr std::string_view kTypeName = "http.WebhookEvent";
  static constexpr auto Fields() {
    using base::Field;
    using E = WebhookEvent;
    return std::tuple{Field{"ID", "id", "", &E::ID},
                      Field{"Type", "type", "", &E::Type},
                      Field{"NoticeID", "notice_id", "", &E::NoticeID},
                      Field{"OpenID", "openid", "", &E::OpenID},
                      Field{"Position", "position", "", &E::Position},
                      Field{"Cycle", "cycle", "", &E::Cycle},
                      Field{"State", "state", "", &E::State},
                      Field{"Errcode", "errcode", "", &E::Errcode},
                      Field{"Errmsg", "errmsg", "", &E::Errmsg},
                      Field{"MsgID", "msgid", "", &E::MsgID},
                      Field{"At", "at", "", &E::At},
                      Field{"Metadata", "metadata", "", &E::Metadata}};
  }
};

// What a webhook POST carries: a batch of events, in id order.
struct WebhookBatch {
  std::vector<WebhookEvent> Events;

  static constexpr std::string_view kTypeName = "http.WebhookBatch";
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field{"Events", "events", "", &WebhookBatch::Events}};
  }
};

// The envelope of every notice API answer. Data holds the result already written as JSON;
// empty means none (null).
struct Response {
  bool Success = false;
  int64_t Code = 0;
  std::string Message;
  base::json::Raw Data;

  static constexpr std::string_view kTypeName = "http.Response";
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field{"Success", "success", "", &Response::Success},
                      Field{"Code", "code", "", &Response::Code},
                      Field{"Message", "message", "", &Response::Message},
                      Field{"Data", "data", "", &Response::Data}};
  }
};

}  // namespace notice::model
