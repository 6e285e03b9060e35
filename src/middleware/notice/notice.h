// The gateway to the messaging platform: the one account client and the operations the
// system performs through it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "apiserver/config/config.h"
#include "platform/base/error.h"
#include "platform/base/reflect.h"
#include "platform/wechat/token.h"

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
                      Field{"MsgType", "", "", &R::MsgType}, Field{"Content", "", "", &R::Content}};
  }
};

struct EncryptedReply {
  std::string Encrypt, MsgSignature, TimeStamp, Nonce;

  static constexpr std::string_view kTypeName = "notice.EncryptedReply";
  static constexpr auto Fields() {
    using platform::Field;
    using R = EncryptedReply;
    return std::tuple{Field{"Encrypt", "", "", &R::Encrypt},
                      Field{"MsgSignature", "", "", &R::MsgSignature},
                      Field{"TimeStamp", "", "", &R::TimeStamp}, Field{"Nonce", "", "", &R::Nonce}};
  }
};

// A parsed callback: neither record (another kind of message or event), or one of the two.
using Callback = std::variant<std::monostate, TextMessage, SubscribeEvent>;

// Writes a reply body; gives the write's error.
using ReplyWriter = std::function<platform::Error(std::string_view)>;

// The client of the account. Settings are only read after construction; the access token is
// renewed under one process-wide lock. Safe to share between threads.
class Account {
 public:
  explicit Account(const apiserver::config::WXConfig& wx);

  platform::Result<std::string> MsgTemplate(std::string_view payload);
  std::optional<std::string> CreateQRCode(std::string_view sceneID);
  platform::Result<Callback> ParseCallback(std::string_view body) const;
  platform::Error WriteReply(const ReplyWriter& write, std::string_view rawQuery,
                             const TextReply* reply) const;
  bool CallbackSigned(std::string_view rawQuery, std::string_view body) const;

  // The encrypted form of a reply's XML: Encrypt with a fresh random prefix, TimeStamp now,
  // a random Nonce, and MsgSignature over the four.
  platform::Result<EncryptedReply> Encrypted(std::string_view replyXML) const;

 private:
  struct Answer;
  platform::Result<std::string> call(std::string_view path, std::string_view payload);
  Answer send(std::string_view path, std::string_view payload, const std::string& token,
              bool repeat);

  std::string apiURL_, appID_, token_;
  platform::Result<std::string> aesKey_;  // the 32-byte key, or why aes_key gives none
  platform::wechat::AccessToken accessToken_;
};

// The one client, set by Init.
extern std::unique_ptr<Account> ServerAcc;

// Creates the one client from the wx table. Called once during start-up, before anything uses
// the client. An empty api_url means the platform's own address.
void Init(const apiserver::config::WXConfig& wx);

// Sends one template message (JSON) to POST /cgi-bin/message/template/send. value: the
// platform's answer body; err: none when the platform accepted the message.
platform::Result<std::string> MsgTemplate(std::string_view payload);

// Creates a temporary scene QR code (three days) for a scene id from 1 to 4294967295, written
// in decimal; the platform's answer body, holding the ticket, or none. A refused scene id or a
// failed call is logged.
std::optional<std::string> CreateQRCode(std::string_view sceneID);

// Reads a callback body, decrypting it when it carries Encrypt (which must close with our
// AppID). At most one of record and error.
platform::Result<Callback> ParseCallback(std::string_view body);

// Writes the passive reply through write: plain XML, or the encrypted form when rawQuery
// (the callback request's query string) has encrypt_type whose first value is "aes". Without
// a reply writes "success".
platform::Error WriteReply(const ReplyWriter& write, std::string_view rawQuery,
                           const TextReply* reply);

// Whether an encrypted callback is signed: true when body carries no Encrypt, else when the
// query's msg_signature matches the SHA-1 of our token, the query's timestamp and nonce and the
// Encrypt text (compared in constant time). The plain signature is checked apart from this.
bool CallbackSigned(std::string_view rawQuery, std::string_view body);

}  // namespace middleware::notice
