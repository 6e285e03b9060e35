// The stored records: a notice (table message) and a notice type (table message_type).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/reflect.h"
#include "base/time.h"

namespace notice::model {

// How a notice type's notices are pushed: the column remind_type_id. Rows and requests carry
// the integer as stored; code that chooses by it takes this enum.
enum class RemindType : int64_t { kInstant = 1, kDelay = 2, kPeriod = 3 };

// The remind type of a stored or requested integer; none for any other value.
inline std::optional<RemindType> RemindTypeOf(int64_t id) {
  if (id < 1 || id > 3) return std::nullopt;
  return static_cast<RemindType>(id);
}

struct Message {
  int64_t ID = 0;
  int64_t MsgTypeID = 0;
  int64_t RemindTypeID = 0;  // 1 instant, 2 delay, 3 period
  std::string MsgContent;    // the template payload, JSON text
  std::string Target;        // the recipients' OpenIDs, JSON array of strings
  base::Time CreatedAt;
  base::Time UpdateAt;  // time of the last accepted send; zero until then
  int64_t status = 0;   // never written on insert, never filled by a read
  int64_t PushCount = 0;
  int64_t PushLimit = 0;

  static constexpr std::string_view kTypeName = "model.Message";
  static constexpr std::string_view kTable = "message";
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{
        Field{"ID", "", "id", &Message::ID, base::Column::kAutoID},
        Field{"MsgTypeID", "", "msg_type_id", &Message::MsgTypeID},
        Field{"RemindTypeID", "", "remind_type_id", &Message::RemindTypeID},
        Field{"MsgContent", "", "msg_content", &Message::MsgContent},
        Field{"Target", "", "target", &Message::Target},
        Field{"CreatedAt", "", "create_at", &Message::CreatedAt, base::Column::kCreatedAt},
        Field{"UpdateAt", "", "update_at", &Message::UpdateAt},
        Field{"status", "", "", &Message::status},
        Field{"PushCount", "", "push_count", &Message::PushCount},
        Field{"PushLimit", "", "push_limit", &Message::PushLimit},
    };
  }
};

// What a caller gave with a notice (table message_caller, keyed by the notice's id): the name
// of the API key it was posted with and its metadata. Stored only for a notice that has either.
struct Caller {
  std::string APIKey;    // empty: posted without API keys (NULL)
  std::string Metadata;  // a JSON object in the system's form; empty: none (NULL)

  bool Empty() const { return APIKey.empty() && Metadata.empty(); }
};

// Written to JSON under its field names.
struct MessageType {
  int64_t ID = 0;
  std::string TypeName;
  std::string SysName;
  int64_t RemindTypeID = 0;
  std::string RemindType;
  std::string PushDate;
  std::string PushTime;
  int64_t IntervalTime = 0;
  int64_t PushLimit = 0;
  std::string TemplateID;

  static constexpr std::string_view kTypeName = "model.MessageType";
  static constexpr std::string_view kTable = "message_type";
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{
        Field{"ID", "ID", "id", &MessageType::ID, base::Column::kAutoID},
        Field{"TypeName", "TypeName", "type_name", &MessageType::TypeName},
        Field{"SysName", "SysName", "sys_name", &MessageType::SysName},
        Field{"RemindTypeID", "RemindTypeID", "remind_type_id", &MessageType::RemindTypeID},
        Field{"RemindType", "RemindType", "remind_type", &MessageType::RemindType},
        Field{"PushDate", "PushDate", "push_date", &MessageType::PushDate},
        Field{"PushTime", "PushTime", "push_time", &MessageType::PushTime},
        Field{"IntervalTime", "IntervalTime", "interval_time", &MessageType::IntervalTime},
        Field{"PushLimit", "PushLimit", "push_limit", &MessageType::PushLimit},
        Field{"TemplateID", "TemplateID", "template_id", &MessageType::TemplateID},
    };
  }
};

// A row of the delivery ledger (table delivery): one recipient of a notice in one due cycle.
// Written to JSON by the delivery API.
struct Delivery {
  std::string OpenID;
  base::Time Cycle;   // instant: the update_at that made the notice due; else the run's date
  std::string State;  // pending, sent, failed, delivered, blocked, system_failed
  std::optional<int64_t> Errcode;  // the platform's; none before an answer, or without one
  std::string Errmsg;
  std::optional<int64_t> MsgID;  // the platform's id of an accepted send
  std::optional<base::Time> SentAt;
  std::optional<base::Time> FinishedAt;

  static constexpr std::string_view kTypeName = "model.Delivery";
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{
        Field{"OpenID", "openid", "openid", &Delivery::OpenID},
        Field{"Cycle", "cycle", "cycle", &Delivery::Cycle},
        Field{"State", "state", "state", &Delivery::State},
        Field{"Errcode", "errcode", "errcode", &Delivery::Errcode},
        Field{"Errmsg", "errmsg", "errmsg", &Delivery::Errmsg},
        Field{"MsgID", "msgid", "msgid", &Delivery::MsgID},
        Field{"SentAt", "sent_at", "sent_at", &Delivery::SentAt},
        Field{"FinishedAt", "finished_at", "finished_at", &Delivery::FinishedAt},
    };
  }
};

}  // namespace notice::model
