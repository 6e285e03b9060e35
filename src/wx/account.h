// The messaging platform's account client: the operations the system performs on the account
// (template sends, QR codes, callbacks and replies). main creates the one client and hands it
// to its users.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/fwd.h"
#include "base/reflect.h"
#include "base/status.h"
#include "web/fwd.h"
#include "wx/token.h"

namespace wx {

// The account's settings.
struct Settings {
  std::string AppID;
  std::string AppSecret;
  std::string Token;           // the callback token
  std::string EncodingAESKey;  // the callback key, 43 Base64 characters
  std::string ApiURL;          // base URL of the platform's API; empty: the platform's own
  bool StableToken = false;    // the access token from the stable-token endpoint
  // Whether a template send answered errcode -1 (busy) is sent once more at once. Off when the
  // push runs answer busy platforms themselves (they wait and narrow their sends in flight).
  bool RepeatBusySends = true;
};

struct TextMessage {
  std::string ToUserName, FromUserName, CreateTime, MsgType, MsgId, Content;

  static constexpr std::string_view kTypeName = "notice.TextMessage";
  static constexpr auto Fields() {
    using base::Field;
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
    using base::Field;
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

// An unfollow (event unsubscribe), read only when asked for (see ParseCallback).
struct UnsubscribeEvent {
  std::string ToUserName, FromUserName, CreateTime, MsgType, Event;

  static constexpr std::string_view kTypeName = "notice.UnsubscribeEvent";
  static constexpr auto Fields() {
    using base::Field;
    using R = UnsubscribeEvent;
    return std::tuple{Field{"ToUserName", "", "", &R::ToUserName},
                      Field{"FromUserName", "", "", &R::FromUserName},
                      Field{"CreateTime", "", "", &R::CreateTime},
                      Field{"MsgType", "", "", &R::MsgType}, Field{"Event", "", "", &R::Event}};
  }
};

// The platform's report of a template message's fate (event TEMPLATESENDJOBFINISH): Status
// "success", "failed:user block" or "failed:system failed" for the send whose msgid is MsgID.
struct TemplateSendJobFinish {
  std::string ToUserName, FromUserName, CreateTime, MsgType, Event, MsgID, Status;

  static constexpr std::string_view kTypeName = "notice.TemplateSendJobFinish";
  static constexpr auto Fields() {
    using base::Field;
    using R = TemplateSendJobFinish;
    return std::tuple{Field{"ToUserName", "", "", &R::ToUserName},
                      Field{"FromUserName", "", "", &R::FromUserName},
                      Field{"CreateTime", "", "", &R::CreateTime},
                      Field{"MsgType", "", "", &R::MsgType},
                      Field{"Event", "", "", &R::Event},
                      Field{"MsgID", "", "", &R::MsgID},
                      Field{"Status", "", "", &R::Status}};
  }
};

struct TextReply {
  std::string ToUserName, FromUserName, CreateTime, MsgType, Content;

  static constexpr std::string_view kTypeName = "notice.TextReply";
  static constexpr auto Fields() {
    using base::Field;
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
    using base::Field;
    using R = EncryptedReply;
    return std::tuple{Field{"Encrypt", "", "", &R::Encrypt},
                      Field{"MsgSignature", "", "", &R::MsgSignature},
                      Field{"TimeStamp", "", "", &R::TimeStamp}, Field{"Nonce", "", "", &R::Nonce}};
  }
};

// A parsed callback: none of the records (another kind of message or event), or one of them.
using Callback = std::variant<std::monostate, TextMessage, SubscribeEvent, TemplateSendJobFinish,
                              UnsubscribeEvent>;

// Writes a reply body; gives the write's error.
using ReplyWriter = std::function<base::Status(std::string_view)>;

// The platform's answer to a call: its body (empty when none came) beside the failure, since a
// refused call still carries the body that says why.
struct [[nodiscard]] Answer {
  std::string Body;
  base::Status Err;  // OK: the platform accepted the call
  int Status = 0;    // the HTTP status of the last answer; 0: none came
  // The call itself failed (a transport failure or its time limit): the platform's answer, if
  // it made one, never came. Not so when no call was made (no access token).
  bool Unanswered = false;
};

// What sends template messages: the account client, or a stand-in in tests of the push runs.
class TemplateSender {
 public:
  virtual ~TemplateSender() = default;
  // Sends one template message (JSON) and gives the platform's answer.
  virtual Answer MsgTemplate(std::string_view payload) = 0;
};

// The day's quota of an interface as the platform reads it (POST /cgi-bin/openapi/quota/get).
struct Quota {
  int64_t DailyLimit = 0;
  int64_t Used = 0;
  int64_t Remain = 0;
};

// What reads the day's quota of template sends: the account client, or a stand-in in tests.
class QuotaSource {
 public:
  virtual ~QuotaSource() = default;
  virtual base::StatusOr<Quota> TemplateQuota() = 0;
};

// A page of the account's followers as the platform lists them (user/get, user/tag/get): at most
// 10,000 OpenIDs, and where the next page starts (empty: this is the last).
struct FollowerPage {
  std::vector<std::string> OpenIDs;
  std::string NextOpenID;
};

// What reads the account's followers: the account client, or a stand-in in tests.
class FollowerSource {
 public:
  virtual ~FollowerSource() = default;
  // The page of the follower list that starts after next (empty: from the first).
  virtual base::StatusOr<FollowerPage> Followers(std::string_view next) = 0;
  // The same of the followers of a tag.
  virtual base::StatusOr<FollowerPage> TagFollowers(int64_t tag, std::string_view next) = 0;
};

// The client of the account. Settings are only read after construction; the access token is
// renewed under the account's one lock. Safe to share between threads.
class Account final : public TemplateSender, public QuotaSource, public FollowerSource {
 public:
  // http and log must outlive the account; so must metrics, when given, where the account
  // counts its token renewals.
  Account(const Settings& settings, web::Client& http, base::log::Logger& log,
          base::metrics::Registry* metrics = nullptr);

  // Sends one template message (JSON) to POST /cgi-bin/message/template/send.
  Answer MsgTemplate(std::string_view payload) override;

  // The day's quota of template sends (POST /cgi-bin/openapi/quota/get with its cgi_path).
  base::StatusOr<Quota> TemplateQuota() override;

  // The follower list (GET /cgi-bin/user/get with next_openid), and a tag's followers (POST
  // /cgi-bin/user/tag/get with its tagid and next_openid).
  base::StatusOr<FollowerPage> Followers(std::string_view next) override;
  base::StatusOr<FollowerPage> TagFollowers(int64_t tag, std::string_view next) override;

  // Creates a temporary scene QR code (three days) for a scene id from 1 to 4294967295,
  // written in decimal; the platform's answer body, holding the ticket. A refused scene id or
  // a failed call is logged.
  base::StatusOr<std::string> CreateQRCode(std::string_view sceneID);

  // Reads a callback body, decrypting it when it carries Encrypt (which must close with our
  // AppID): a text message, a subscribe event, a template send's report, or none of them for
  // any other message or event; with unsubscribes, an unfollow too.
  base::StatusOr<Callback> ParseCallback(std::string_view body, bool unsubscribes = false) const;

  // Writes the passive reply through write: plain XML, or the encrypted form when rawQuery
  // (the callback request's query string) has encrypt_type whose first value is "aes".
  // Without a reply writes "success".
  base::Status WriteReply(const ReplyWriter& write, std::string_view rawQuery,
                          const TextReply* reply) const;

  // Whether an encrypted callback is signed: true when body carries no Encrypt, else when the
  // query's msg_signature matches the SHA-1 of our token, the query's timestamp and nonce and
  // the Encrypt text (compared in constant time). The plain signature is checked apart.
  bool CallbackSigned(std::string_view rawQuery, std::string_view body) const;

  // The encrypted form of a reply's XML: Encrypt with a fresh random prefix, TimeStamp now,
  // a random Nonce, and MsgSignature over the four.
  base::StatusOr<EncryptedReply> Encrypted(std::string_view replyXML) const;

 private:
  struct Attempt;
  // A POST of payload to path; with query, a GET of path with it instead.
  Answer call(std::string_view path, std::string_view payload, bool repeatBusy = true,
              std::string_view query = {});
  Attempt send(std::string_view path, std::string_view payload, const std::string& token,
               bool repeat, std::string_view query = {});

  web::Client& http_;
  base::log::Logger& log_;
  std::string apiURL_, appID_, token_;
  const bool repeatBusySends_;
  base::StatusOr<std::string> aesKey_;  // the 32-byte key, or why aes_key gives none
  wx::AccessToken accessToken_;
};

}  // namespace wx
