// The configuration record and its loading from the TOML file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fwd.h"
#include "base/log/config.h"
#include "base/status.h"
#include "notice/config/quiet_hours.h"

namespace notice::config {

struct MySQLConfig {
  std::string DSN;
  int64_t Active = 0;
  int64_t Idle = 0;
  int64_t IdleTimeout = 0;  // seconds
};

struct WXConfig {
  std::string AppID;
  std::string AppSecret;
  std::string Token;
  std::string EncodingAESKey;
  std::string QRCodeURL;
  std::string BindingURL;
  std::string ApiURL;        // base URL of the platform's API; empty: the platform's own
  bool StableToken = false;  // take the access token from the stable-token endpoint
  int64_t Timeout = 30;      // seconds: the time limit of each call to the platform or user service
};

// The push runs (table push).
struct PushConfig {
  int64_t Concurrency = 1;  // sends in flight per run; 0 or less: 1
  // The jobs' schedules, six fields with seconds in local time; empty: the job's own.
  std::string InstantSchedule{};
  std::string DelaySchedule{};
  std::string PeriodSchedule{};
  // The daily window of local time in which nothing is sent ("HH:MM-HH:MM"); none: no quiet
  // hours.
  std::optional<config::QuietHours> QuietHours{};
  // The sending controls; 0 or none: off.
  int64_t FollowerDailyCap = 0;  // accepted sends per follower and local day at most
  int64_t DedupeWindow = 0;      // seconds in which the same template message is not resent
  std::optional<std::vector<std::string>> AllowOnly{};  // the only OpenIDs sent to
  // The platform's limits; absent: off (every refusal is tried again at the next run).
  bool ClientMsgID = false;         // client_msg_id = true: each send carries its repeat guard
  bool ClassifiedRefusals = false;  // refusals = "classified"
  bool WatchQuota = false;          // quota = "watch"
  int64_t QuotaDayStarts = 0;       // quota_day_starts "HH:MM", as minutes of the local day
  int64_t QuotaProbe = 300;         // quota_probe: seconds between readings of the quota
  double MaxRate = 0;               // max_rate: sends per second per instance; 0: no ceiling
};

// The limits of the HTTP server (the optional [http] table). The defaults are generous enough
// that no real caller meets them; they keep a caller from holding the server.
struct HTTPConfig {
  int64_t ReadHeaderTimeout = 30;  // seconds from a head's first byte to its end
  int64_t IdleTimeout = 120;       // seconds a kept-alive connection waits for its next request
  int64_t MaxBody = 16 << 20;      // bytes of a request body
  int64_t MaxConnections = 1024;   // connections open at once
  int64_t MaxWorkers = 256;        // requests handled at once
  // Extension: the cross-origin answers also let a browser send Idempotency-Key and read the
  // notice API's own headers (always so with API keys).
  bool CorsExtras = false;
};

// Extension: a key of the notice API ([[api.keys]]): its name, recorded with each notice
// posted with it, and the lower-case hex SHA-256 of its secret token (never the token).
struct APIKey {
  std::string Name;
  std::string SHA256;
};

// Extension: the notice API's keys (the optional [api] table); none: no authentication.
struct APIConfig {
  std::vector<APIKey> Keys;
};

// Extension: the operations endpoints (health, readiness, metrics) and the operator console.
struct OpsConfig {
  std::string Listen;  // host:port or :port of their own server; empty: none
  // The console (/console/ on Listen) is on when both are set; HTTP Basic authentication.
  std::string ConsoleUser;
  std::string ConsolePassword;  // a secret: never written anywhere

  bool ConsoleOn() const { return !ConsoleUser.empty() && !ConsolePassword.empty(); }
};

// Extension: the caller's delivery webhooks (the optional [webhooks] table): every change of a
// ledger row's state is POSTed to URL as a signed event, at least once; none without a URL.
struct WebhooksConfig {
  std::string URL;     // http:// or https://; empty: off
  std::string Secret;  // the key of each batch's signature; a secret: never written anywhere
  // The event types sent (kWebhookEventTypes); none: every type.
  std::optional<std::vector<std::string>> Events{};

  bool On() const { return !URL.empty(); }
};

// The types of the webhooks' events: the state a ledger row took, the sending controls' three
// as one.
inline constexpr std::string_view kWebhookEventTypes[] = {"sent",      "failed",   "rejected",
                                                          "delivered", "blocked",  "system_failed",
                                                          "cancelled", "held_back"};

// Extension: the mirror of the account's followers (the optional [followers] table): kept by
// the subscribe callbacks and a sync of the platform's follower list; notices to an audience
// of it; no sends to a follower who left. Off without the table.
struct FollowersConfig {
  bool On = false;  // the table is present
  // When the sync runs, six fields with seconds in local time.
  std::string SyncSchedule = "0 0 4 * * *";
  std::vector<int64_t> Tags;  // the tag ids whose followers the mirror tracks
};

// The most tags an account has.
inline constexpr size_t kMaxFollowerTags = 100;

struct Config {
  std::unique_ptr<MySQLConfig> DB;         // none without a [db] table
  std::string Listen;                      // host:port or :port; empty: port 80
  std::unique_ptr<base::log::Config> Log;  // none without a [log] table
  std::unique_ptr<WXConfig> WX;            // none without a [wx] table
  std::unique_ptr<OpsConfig> Ops;          // none without an [ops] table
  PushConfig Push;                         // the defaults without a [push] table
  HTTPConfig HTTP;                         // the defaults without an [http] table
  APIConfig API;                           // no keys without an [api] table
  WebhooksConfig Webhooks;                 // off without a [webhooks] table
  FollowersConfig Followers;               // off without a [followers] table

  // The address of the operations endpoints; empty: they are off.
  std::string OpsListen() const { return Ops ? Ops->Listen : std::string(); }
};

// The longest time limit a setting may give, in seconds (some 31 years): longer ones could not
// be added to the clock.
inline constexpr int64_t kMaxSeconds = 1'000'000'000;

// Registers the option conf, the path of the configuration file, writing into confPath; call
// before the command line is read.
void RegisterFlags(base::flag::FlagSet& flags, std::string& confPath);

// Reads the file at path into conf: "open PATH: REASON" when it cannot be read, else as Decode.
base::Status Load(const std::string& path, Config& conf);

// Fills conf from a TOML document. Keys match a field's key exactly, else ignoring letter case;
// other keys are ignored; an absent table leaves its reference none. Errors begin "toml: ":
// a syntax error names the line, a value of the wrong type its dotted key, its type and the
// type wanted; except quiet hours that are no window of the day, which are read here once
// ("config: push.quiet_hours must ...").
base::Status Decode(std::string_view text, Config& conf);

// The settings without which the service cannot work: a db table whose dsn asks for
// parseTime=true, a wx table with all of appid, secret, token, aes_key, qrcode_url and
// binding_url set and an aes_key that is a key, limits (wx.timeout, the [http] table) that
// are positive and no longer than kMaxSeconds, push schedules that the scheduler can read,
// sending controls of 0 or more, API keys that each have a name of their own and a
// SHA-256 in lower-case hex, webhooks with an http(s) URL, a secret and known event types, and
// followers with a sync schedule that the scheduler can read and tag ids from 1 (100 at most).
// The error names the key and never a secret.
base::Status CheckRequired(const Config& conf);

}  // namespace notice::config
