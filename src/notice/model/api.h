// The records of the notice API: request bodies, results and the response envelope.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/raw.h"
#include "base/packed_strings.h"
#include "base/reflect.h"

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
