// The gateway to the messaging platform: the one account client and the operations the
// system performs through it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "apiserver/config/config.h"
#include "platform/base/error.h"
#include "platform/base/reflect.h"

namespace middleware::notice {

struct TextMessage {
  std::string ToUserName, FromUserName, CreateTime, MsgType, MsgId, Content;

  static constexpr std::string_view kTypeName = "notice.TextMessage";
  static constexpr auto Fields() {
    using platform::Field;
    using R = TextMessage;
    return std::tuple{Field{"ToUserName", "", "", &R::ToUserName},
                      Field{"FromUserName", "", "", &R::FromUserName},
                      Field{"CreateTime", "", "", &R::CreateTime},
                      Field{"MsgType", "", "", &R::MsgType},
                      Field{"MsgId", "", "", &R::MsgId},
                      Field{"Content", "", "", &R::Content}};
  }
};

struct SubscribeEvent {
  std::string ToUserName, FromUserName, CreateTime, MsgType, Event, EventKey, Ticket;

  static constexpr std::string_view kTypeName = "notice.SubscribeEvent";
  static constexpr auto Fields() {
    using platform::Field;
    using R = SubscribeEvent;
    return std::tuple{Field{"ToUserName", "", "", &R::ToUserName},
                      Field{"FromUserName", "", "", &R::FromUserName},
                      Field{"CreateTime", "", "", &R::CreateTime},
                      Field{"MsgType", "", "", &R::MsgType},
                      Field{"Event", "", "", &R::Event},
                      Field{"EventKey", "", "", &R::EventKey},
                      Field{"Ticket", "", "", &R::Ticket}};
  }
};

struct TextReply {
  std::string ToUserName, FromUserName, CreateTime, MsgType, Content;

  static constexpr std::string_view kTypeName = "notice.TextReply";
  static constexpr auto Fields() {
    using platform::Field;
    using R = TextReply;
    return std::tuple{Field{"ToUserName", "", "", &R::ToUserName},
                      Field{"FromUserName", "", "", &R::FromUserName},
                      Field{"CreateTime", "", "", &R::CreateTime},
                      Field{"MsgType", "", "", &R::MsgType},
                      Field{"Content", "", "", &R::Content}};
  }
};

// A parsed callback: neither record (another kind of message or event), or one of the two.
using Callback = std::variant<std::monostate, TextMessage, SubscribeEvent>;

// Creates the one client from the wx table. Called once during start-up.
void Init(const apiserver::config::WXConfig& wx);

// Sends one template message (JSON). value: the platform's answer body; err: none when the
// platform accepted the message.
platform::Result<std::string> MsgTemplate(std::string_view payload);

// Creates a temporary scene QR code; the platform's answer body, or none.
std::optional<std::string> CreateQRCode(std::string_view sceneID);

// Reads a callback body, decrypting it when it carries Encrypt.
platform::Result<Callback> ParseCallback(std::string_view body);

// Writes the passive reply through write: plain XML, or the encrypted form when rawQuery
// (the callback request's query string) says encrypt_type=aes. Without a reply writes
// "success".
platform::Error WriteReply(const std::function<platform::Error(std::string_view)>& write,
                           std::string_view rawQuery, const TextReply* reply);

}  // namespace middleware::notice
