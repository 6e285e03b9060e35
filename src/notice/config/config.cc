/*
 * Turns a TOML document into a Config record and then judges whether the service can run on it.
 * Load hands the file's text to Decode, which parses it and walks a Reader over the tables; each
 * fill function copies one table's keys into its record, and an absent key leaves the field's
 * default. Errors travel as base::Status, and the first one ends the work. Decode judges syntax,
 * value types and the few texts it must convert, such as quiet hours; ranges, schedules and
 * settings that depend on each other wait for CheckRequired, which expects a record already filled
 * by Decode.
 */
#include "notice/config/config.h"

#include <toml++/toml.h>

#include <algorithm>
#include <tuple>

#include "base/ascii.h"
#include "base/cron/schedule.h"
#include "base/flag/flag.h"
#include "base/format/format.h"
#include "base/output.h"
#include "mysql/dsn.h"
#include "wx/crypto.h"

namespace notice::config {

namespace {

// The words are TOML's own type names, for the "has type" part of the message that mismatch
// builds.
std::string_view typeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "datetime";
    default:
      return "none";
  }
}

// One table of the document being read, with its dotted path ("" at the top).
class Reader {
 public:
  // The table is held by reference and the path by value, so a Reader must not outlive the
  // document it reads, while its path may come from a temporary.
  Reader(const toml::table& table, std::string path) : table_(table), path_(std::move(path)) {}

  // Sets the contract the other readers share: an absent key is a success that leaves out
  // untouched, so whatever the field held before, normally its default, stands. Only a present
  // value of another type is an error.
  base::Status Text(std::string_view key, std::string& out) const {
    const toml::node* v = find(key);
    if (!v) return {};
    if (!v->is_string()) return mismatch(key, *v, "string");
    out = v->as_string()->get();
    return {};
  }

  // No conversion is attempted: 30 is taken, while 30.0 and "30" are type errors.
  base::Status Int(std::string_view key, int64_t& out) const {
    const toml::node* v = find(key);
    if (!v) return {};
    if (!v->is_integer()) return mismatch(key, *v, "integer");
    out = v->as_integer()->get();
    return {};
  }

  // An array of strings; out stays none when the key is absent.
  base::Status TextList(std::string_view key, std::optional<std::vector<std::string>>& out) const {
    const toml::node* v = find(key);
    if (!v) return {};
    if (!v->is_array()) return mismatch(key, *v, "array of strings");
    // Collected in a local first, so that a wrong element halfway through leaves out as it was
    // instead of half filled.
    std::vector<std::string> list;
    for (const toml::node& e : *v->as_array()) {
      // Passing the element rather than the array makes the message give the element's own line
      // and type: a 7 among the strings is reported as "has type integer, want array of strings".
      if (!e.is_string()) return mismatch(key, e, "array of strings");
      list.push_back(e.as_string()->get());
    }
    // An empty array in the document still sets out, to an empty list, which callers can tell
    // apart from an absent key.
    out = std::move(list);
    return {};
  }

  // An array of integers; out stays as it is when the key is absent.
  base::Status IntList(std::string_view key, std::vector<int64_t>& out) const {
    const toml::node* v = find(key);
    if (!v) return {};
    if (!v->is_array()) return mismatch(key, *v, "array of integers");
    std::vector<int64_t> list;
    // TOML arrays may mix types, so each element is tested before it is read; as_integer gives
    // null for a node of another type.
    for (const toml::node& e : *v->as_array()) {
      if (!e.is_integer()) return mismatch(key, e, "array of integers");
      list.push_back(e.as_integer()->get());
    }
    out = std::move(list);
    return {};
  }

  // An integer or a float, as a number.
  base::Status Number(std::string_view key, double& out) const {
    const toml::node* v = find(key);
    if (!v) return {};
    // Integers are accepted too, so that max_rate = 5 works as well as max_rate = 5.0. TOML floats
    // include nan and inf, which pass here and have to be caught by a range check later.
    if (v->is_integer()) {
      out = static_cast<double>(v->as_integer()->get());
    } else if (v->is_floating_point()) {
      out = v->as_floating_point()->get();
    } else {
      return mismatch(key, *v, "number");
    }
    return {};
  }

  base::Status Bool(std::string_view key, bool& out) const {
    const toml::node* v = find(key);
    if (!v) return {};
    if (!v->is_boolean()) return mismatch(key, *v, "boolean");
    out = v->as_boolean()->get();
    return {};
  }

  // An array of tables, each filled with fill(Reader, T&); out stays empty when the key is
  // absent.
  template <class T, class F>
  base::Status TableList(std::string_view key, std::vector<T>& out, F fill) const {
    const toml::node* v = find(key);
    if (!v) return {};
    if (!v->is_array_of_tables()) return mismatch(key, *v, "array of tables");
    size_t i = 0;
    for (const toml::node& e : *v->as_array()) {
      // Value-initialised for each element, so a key missing in one table gets the field's default
      // and not the value of the table before it.
      T record{};
      // The index counts from 0 and becomes part of the path: the second table of keys inside api
      // is "api.keys[1]", and a wrong name in it is reported as "api.keys[1].name".
      std::string path = dotted(key) + "[" + std::to_string(i++) + "]";
      // Records before the failing one are already in out at this point. The Table call around it
      // drops its whole record on an error, so they do not reach conf.
      if (base::Status err = fill(Reader(*e.as_table(), path), record); !err.ok()) return err;
      out.push_back(std::move(record));
    }
    return {};
  }

  // Creates *out and fills it with fill(Reader) when the table is present.
  template <class T, class F>
  base::Status Table(std::string_view key, std::unique_ptr<T>& out, F fill) const {
    const toml::node* v = find(key);
    if (!v) return {};
    if (!v->is_table()) return mismatch(key, *v, "table");
    // The record starts with the defaults of T and is handed over only after fill succeeds; a
    // failing table therefore leaves *out as it was, never half filled.
    auto record = std::make_unique<T>();
    if (base::Status err = fill(Reader(*v->as_table(), dotted(key)), *record); !err.ok()) {
      return err;
    }
    out = std::move(record);
    return {};
  }

 private:
  // The value of key: written exactly, else the first written with other letter case.
  const toml::node* find(std::string_view key) const {
    // The exact spelling goes first, so a document holding both "Listen" and "listen" gives the
    // latter when "listen" is asked for.
    if (const toml::node* v = table_.get(key)) return v;
    for (const auto& [k, v] : table_) {
      if (base::EqualFold(k.str(), key)) return &v;
    }
    return nullptr;
  }

  // At the top the path is empty and the key stands alone, "listen"; inside a table it is joined
  // with a dot, "push.max_rate".
  std::string dotted(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }

  base::Status mismatch(std::string_view key, const toml::node& v, std::string_view want) const {
    return base::InvalidArgumentError(base::format::Sprintf(
        "toml: line %d: value of %s has type %s, want %s",
        static_cast<int64_t>(v.source().begin.line), dotted(key), typeName(v.type()), want));
  }

  // Not owned: the toml::table parsed in Decode, or one nested in it.
  const toml::table& table_;
  std::string path_;
};

// Like the other fill functions, it stops at the first wrong value; Table then discards the
// record, so conf.DB stays as it was before the call.
base::Status fillDB(const Reader& r, MySQLConfig& c) {
  if (base::Status err = r.Text("dsn", c.DSN); !err.ok()) return err;
  if (base::Status err = r.Int("active", c.Active); !err.ok()) return err;
  if (base::Status err = r.Int("idle", c.Idle); !err.ok()) return err;
  return r.Int("idle_timeout", c.IdleTimeout);
}

base::Status fillLog(const Reader& r, base::log::Config& c) {
  if (base::Status err = r.Text("level", c.Level); !err.ok()) return err;
  if (base::Status err = r.Text("file", c.File); !err.ok()) return err;
  return r.Bool("stdout", c.Stdout);
}

// Checks types only. Which of these keys must be set is decided in CheckRequired, so a document
// with an incomplete wx table still decodes.
base::Status fillWX(const Reader& r, WXConfig& c) {
  if (base::Status err = r.Text("appid", c.AppID); !err.ok()) return err;
  if (base::Status err = r.Text("secret", c.AppSecret); !err.ok()) return err;
  if (base::Status err = r.Text("token", c.Token); !err.ok()) return err;
  if (base::Status err = r.Text("aes_key", c.EncodingAESKey); !err.ok()) return err;
  if (base::Status err = r.Text("qrcode_url", c.QRCodeURL); !err.ok()) return err;
  if (base::Status err = r.Text("binding_url", c.BindingURL); !err.ok()) return err;
  if (base::Status err = r.Text("api_url", c.ApiURL); !err.ok()) return err;
  if (base::Status err = r.Bool("stable_token", c.StableToken); !err.ok()) return err;
  return r.Int("timeout", c.Timeout);
}

// Keys left out keep the defaults in HTTPConfig; a zero or negative number is stored as written
// and refused later by checkLimit.
base::Status fillHTTP(const Reader& r, HTTPConfig& c) {
  if (base::Status err = r.Int("read_header_timeout", c.ReadHeaderTimeout); !err.ok()) {
    return err;
  }
  if (base::Status err = r.Int("idle_timeout", c.IdleTimeout); !err.ok()) return err;
  if (base::Status err = r.Int("max_body", c.MaxBody); !err.ok()) return err;
  if (base::Status err = r.Int("max_connections", c.MaxConnections); !err.ok()) return err;
  if (base::Status err = r.Int("max_workers", c.MaxWorkers); !err.ok()) return err;
  return r.Bool("cors_extras", c.CorsExtras);
}

base::Status fillAPIKey(const Reader& r, APIKey& k) {
  if (base::Status err = r.Text("name", k.Name); !err.ok()) return err;
  return r.Text("sha256", k.SHA256);
}

// TableList calls fillAPIKey once for each [[api.keys]] table, in the order of the document, which
// is the order of the indexes in checkAPIKeys' messages.
base::Status fillAPI(const Reader& r, APIConfig& c) {
  return r.TableList("keys", c.Keys, fillAPIKey);
}

// Whether text is a SHA-256 in lower-case hex.
bool isSHA256Hex(std::string_view text) {
  // A SHA-256 is 32 bytes and each byte takes two hex digits, hence 64. The digits A-F fail the
  // loop below.
  if (text.size() != 64) return false;
  for (char ch : text) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

// The longest name of an API key, in bytes (the column that records it).
constexpr size_t kMaxKeyName = 64;

// Judges the keys in order and reports the first fault. An empty list passes, as it means no
// authentication.
base::Status checkAPIKeys(const APIConfig& api) {
  for (size_t i = 0; i < api.Keys.size(); ++i) {
    const APIKey& k = api.Keys[i];
    const std::string key = "api.keys[" + std::to_string(i) + "]";
    // The size is in bytes, not characters: a name of 30 three-byte UTF-8 characters is 90 bytes
    // and is refused.
    if (k.Name.empty() || k.Name.size() > kMaxKeyName) {
      return base::InvalidArgumentError(base::format::Sprintf(
          "config: %s.name must be set, at most %d bytes: it is recorded with each notice "
          "posted with the key",
          key, static_cast<int64_t>(kMaxKeyName)));
    }
    // Comparing with the earlier keys only covers each pair once and blames the later one: when
    // keys 0 and 2 share a name, the message is about api.keys[2] and points to api.keys[0].
    for (size_t j = 0; j < i; ++j) {
      if (api.Keys[j].Name == k.Name) {
        return base::InvalidArgumentError(base::format::Sprintf(
            "config: %s.name is the name of api.keys[%d] too: each key needs a name of its own",
            key, static_cast<int64_t>(j)));
      }
    }
    // The message names the key and the expected form but does not repeat the value, in case a
    // token was put there instead of its hash.
    if (!isSHA256Hex(k.SHA256)) {
      return base::InvalidArgumentError(
          "config: " + key +
          ".sha256 must be the SHA-256 of the key's token as 64 lower-case hex digits (0-9, "
          "a-f), e.g. the output of: printf %s TOKEN | sha256sum");
    }
  }
  return {};
}

// A limit's value: positive, and for a time no longer than kMaxSeconds.
base::Status checkLimit(std::string_view key, int64_t value, bool seconds) {
  if (value <= 0) {
    return base::InvalidArgumentError(base::format::Sprintf(
        "config: %s must be a positive number%s", key, seconds ? " of seconds" : ""));
  }
  // Counts and byte sizes have no upper bound here; only times do, because they get added to the
  // clock. Exactly kMaxSeconds still passes.
  if (seconds && value > kMaxSeconds) {
    return base::InvalidArgumentError(
        base::format::Sprintf("config: %s must be at most %d seconds", key, kMaxSeconds));
  }
  return {};
}

// A key whose one value turns an extension on: absent or empty is off.
base::Status fillSwitch(const Reader& r, std::string_view key, std::string_view on, bool& out,
                        std::string_view off) {
  // Read as text and not as a boolean, so refusals = true is a type error from Text, while an
  // unknown word gets the message below.
  std::string text;
  if (base::Status err = r.Text(key, text); !err.ok()) return err;
  if (text.empty()) return {};
  // The comparison is exact, letter case included: "Classified" is an error and does not silently
  // leave the extension off.
  if (text != on) {
    return base::InvalidArgumentError(
        base::format::Sprintf("config: push.%s must be \"%s\", or absent (%s)", key, on, off));
  }
  // Only ever switches on; the off state is the false that the caller's field already holds.
  out = true;
  return {};
}

// The platform's limits in the [push] table.
base::Status fillLimits(const Reader& r, PushConfig& c) {
  if (base::Status err = r.Bool("client_msg_id", c.ClientMsgID); !err.ok()) return err;
  if (base::Status err = fillSwitch(r, "refusals", "classified", c.ClassifiedRefusals,
                                    "every refusal is tried again at the next run");
      !err.ok()) {
    return err;
  }
  if (base::Status err = fillSwitch(r, "quota", "watch", c.WatchQuota,
                                    "a send refused for the quota ends its run only");
      !err.ok()) {
    return err;
  }
  std::string dayStarts;
  if (base::Status err = r.Text("quota_day_starts", dayStarts); !err.ok()) return err;
  // An empty text counts as absent and keeps the default 0, the local midnight.
  if (!dayStarts.empty()) {
    const int minute = MinuteOfDay(dayStarts);
    // A negative minute marks a text that is no time of day. It has to be caught here, as only the
    // number is stored and the text is gone afterwards; "08:30" is kept as 510.
    if (minute < 0) {
      return base::InvalidArgumentError(
          "config: push.quota_day_starts must be \"HH:MM\" in local time (hours 00-23, minutes "
          "00-59), such as \"00:00\"");
    }
    c.QuotaDayStarts = minute;
  }
  if (base::Status err = r.Int("quota_probe", c.QuotaProbe); !err.ok()) return err;
  return r.Number("max_rate", c.MaxRate);
}

// Takes the three schedules as plain text; CheckRequired parses them, and quota_probe and max_rate
// from fillLimits get their ranges judged there too.
base::Status fillPush(const Reader& r, PushConfig& c) {
  if (base::Status err = r.Int("concurrency", c.Concurrency); !err.ok()) return err;
  if (base::Status err = r.Text("instant_schedule", c.InstantSchedule); !err.ok()) return err;
  if (base::Status err = r.Text("delay_schedule", c.DelaySchedule); !err.ok()) return err;
  if (base::Status err = r.Text("period_schedule", c.PeriodSchedule); !err.ok()) return err;
  // Quiet hours are parsed at once because the field holds the parsed window, not the text. This
  // is why Decode can return an error beginning "config: " besides the "toml: " ones.
  std::string quiet;
  if (base::Status err = r.Text("quiet_hours", quiet); !err.ok()) return err;
  if (!quiet.empty()) {
    auto parsed = QuietHours::Parse(quiet);
    if (!parsed.ok()) {
      return base::InvalidArgumentError("config: push.quiet_hours " + parsed.status().message());
    }
    c.QuietHours = std::move(*parsed);
  }
  if (base::Status err = r.Int("follower_daily_cap", c.FollowerDailyCap); !err.ok()) return err;
  if (base::Status err = r.Int("dedupe_window", c.DedupeWindow); !err.ok()) return err;
  if (base::Status err = r.TextList("allow_only", c.AllowOnly); !err.ok()) return err;
  return fillLimits(r, c);
}

base::Status fillWebhooks(const Reader& r, WebhooksConfig& c) {
  if (base::Status err = r.Text("url", c.URL); !err.ok()) return err;
  if (base::Status err = r.Text("secret", c.Secret); !err.ok()) return err;
  return r.TextList("events", c.Events);
}

// The fewest bytes of a webhooks secret: a shorter one is guessed too easily.
constexpr size_t kMinWebhookSecret = 16;

base::Status checkWebhooks(const WebhooksConfig& w) {
  if (!w.On()) {
    // Events is tested for presence, not content, so even events = [] without a URL is refused.
    // Leftover settings suggest that the URL was forgotten, and passing them would leave the
    // webhooks quietly off.
    if (!w.Secret.empty() || w.Events) {
      return base::InvalidArgumentError(
          "config: webhooks.secret or webhooks.events is set but webhooks.url is not: the "
          "webhooks are sent to the url");
    }
    return {};
  }
  if (!w.URL.starts_with("http://") && !w.URL.starts_with("https://")) {
    return base::InvalidArgumentError(
        "config: webhooks.url must be an http:// or https:// URL, the receiver of the events");
  }
  // Covers the unset secret as well, its size being 0.
  if (w.Secret.size() < kMinWebhookSecret) {
    return base::InvalidArgumentError(base::format::Sprintf(
        "config: webhooks.secret must be set, at least %d bytes: every batch of events is "
        "signed with it, and the receiver checks the signature",
        static_cast<int64_t>(kMinWebhookSecret)));
  }
  // An absent list means every type, so the loop has nothing to check. value_or returns a vector
  // by value, which the range-for keeps alive until the loop ends.
  for (const std::string& e : w.Events.value_or(std::vector<std::string>{})) {
    if (std::find(std::begin(kWebhookEventTypes), std::end(kWebhookEventTypes), e) ==
        std::end(kWebhookEventTypes)) {
      // Built from kWebhookEventTypes, so a type added to that array is accepted and listed in the
      // message without a change here.
      std::string known;
      for (std::string_view t : kWebhookEventTypes)
        known += (known.empty() ? "" : ", ") + std::string(t);
      return base::InvalidArgumentError("config: webhooks.events names \"" + e +
                                        "\", which is no event type; the types: " + known);
    }
  }
  return {};
}

base::Status fillFollowers(const Reader& r, FollowersConfig& c) {
  // Table calls this only when [followers] is present, so the presence alone turns the mirror on:
  // an empty table runs with the default schedule and no tags.
  c.On = true;
  if (base::Status err = r.Text("sync_schedule", c.SyncSchedule); !err.ok()) return err;
  return r.IntList("tags", c.Tags);
}

base::Status checkFollowers(const FollowersConfig& f) {
  // Without the table nothing else is judged.
  if (!f.On) return {};
  // Parsed only to see whether it can be read; the result is dropped and conf keeps the text.
  // Unlike the push schedules, an empty text is not skipped but goes to the parser.
  if (auto parsed = base::cron::Schedule::Parse(f.SyncSchedule); !parsed.ok()) {
    return base::InvalidArgumentError("config: followers.sync_schedule: " +
                                      parsed.status().message());
  }
  // Exactly kMaxFollowerTags tags pass. Repeated ids each count, since the list is taken as
  // written.
  if (f.Tags.size() > kMaxFollowerTags) {
    return base::InvalidArgumentError(base::format::Sprintf(
        "config: followers.tags names %d tags; an account has %d at most",
        static_cast<int64_t>(f.Tags.size()), static_cast<int64_t>(kMaxFollowerTags)));
  }
  for (int64_t tag : f.Tags) {
    // The upper bound is 2^32 - 1, the largest unsigned 32-bit number. The literal does not fit a
    // 32-bit int, so the comparison is made in 64 bits.
    if (tag < 1 || tag > 4294967295) {
      return base::InvalidArgumentError(base::format::Sprintf(
          "config: followers.tags holds %d: a tag id is a positive integer, as the platform "
          "gives it",
          tag));
    }
  }
  return {};
}

// Which of these settings need each other is judged at the end of CheckRequired, not here.
base::Status fillOps(const Reader& r, OpsConfig& c) {
  if (base::Status err = r.Text("listen", c.Listen); !err.ok()) return err;
  if (base::Status err = r.Text("console_user", c.ConsoleUser); !err.ok()) return err;
  return r.Text("console_password", c.ConsolePassword);
}

}  // namespace

// The flag set is given the address of confPath, so the string must still exist when the command
// line is read.
void RegisterFlags(base::flag::FlagSet& flags, std::string& confPath) {
  flags.String(&confPath, "conf", "conf.toml", "default config path");
}

base::Status Decode(std::string_view text, Config& conf) {
  toml::table doc;
  // toml++ reports a syntax error by throwing; it is caught here so that callers see a Status and
  // no toml type leaves this function.
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return base::InvalidArgumentError(base::format::Sprintf(
        "toml: line %d: %s", static_cast<int64_t>(e.source().begin.line), e.description()));
  }
  // Refers to doc without copying it, so doc must stay in scope through all the reads below. The
  // values are copied into conf, which keeps nothing of doc.
  Reader r(doc, "");
  // conf is filled table by table in this order, so on an error the tables before the wrong one
  // are already stored: a wrong [http] table leaves DB, WX and Push set. The record should not be
  // used after a failure.
  if (base::Status err = r.Table("db", conf.DB, fillDB); !err.ok()) return err;
  if (base::Status err = r.Text("listen", conf.Listen); !err.ok()) return err;
  if (base::Status err = r.Table("log", conf.Log, fillLog); !err.ok()) return err;
  if (base::Status err = r.Table("wx", conf.WX, fillWX); !err.ok()) return err;
  if (base::Status err = r.Table("ops", conf.Ops, fillOps); !err.ok()) return err;
  // conf holds Push by value while Table fills a unique_ptr, so the record goes through a
  // temporary; the same holds for the four tables after it. A present table replaces the whole
  // field, made of defaults and the keys given, and an absent one leaves the field alone.
  std::unique_ptr<PushConfig> push;
  if (base::Status err = r.Table("push", push, fillPush); !err.ok()) return err;
  if (push) conf.Push = *push;
  std::unique_ptr<HTTPConfig> http;
  if (base::Status err = r.Table("http", http, fillHTTP); !err.ok()) return err;
  if (http) conf.HTTP = *http;
  std::unique_ptr<APIConfig> api;
  if (base::Status err = r.Table("api", api, fillAPI); !err.ok()) return err;
  if (api) conf.API = std::move(*api);
  std::unique_ptr<WebhooksConfig> webhooks;
  if (base::Status err = r.Table("webhooks", webhooks, fillWebhooks); !err.ok()) return err;
  if (webhooks) conf.Webhooks = std::move(*webhooks);
  std::unique_ptr<FollowersConfig> followers;
  if (base::Status err = r.Table("followers", followers, fillFollowers); !err.ok()) return err;
  if (followers) conf.Followers = std::move(*followers);
  return {};
}

// A file that cannot be read returns before Decode, so conf is untouched in that case.
base::Status Load(const std::string& path, Config& conf) {
  base::StatusOr<std::string> text = base::ReadFile(path);
  if (!text.ok()) return text.status();
  return Decode(*text, conf);
}

base::Status CheckRequired(const Config& conf) {
  // These two come first because the checks below dereference conf.DB and conf.WX, which are null
  // when the table is absent.
  if (!conf.DB)
    return base::InvalidArgumentError("config: the [db] table (database settings) is missing");
  if (!conf.WX)
    return base::InvalidArgumentError("config: the [wx] table (account settings) is missing");
  // Pointers avoid copying the settings, secrets among them. api_url is not in the list because an
  // empty one is allowed and selects the platform's own address.
  const std::pair<std::string_view, const std::string*> required[] = {
      {"appid", &conf.WX->AppID},          {"secret", &conf.WX->AppSecret},
      {"token", &conf.WX->Token},          {"aes_key", &conf.WX->EncodingAESKey},
      {"qrcode_url", &conf.WX->QRCodeURL}, {"binding_url", &conf.WX->BindingURL},
  };
  for (const auto& [key, value] : required) {
    if (value->empty()) {
      return base::InvalidArgumentError(
          base::format::Sprintf("config: wx.%s is missing or empty", key));
    }
  }

  // Without parseTime the push jobs cannot read a stored notice and would never send one. A
  // DSN that does not parse is left to the database's opening, which reports it.
  if (auto dsn = mysql::ParseDSN(conf.DB->DSN); dsn.ok() && !dsn->ParseTime) {
    return base::InvalidArgumentError(
        "config: db.dsn must carry the option parseTime=true: the push jobs read the stored "
        "times as date-times");
  }
  // Without a key, encrypted callbacks cannot be read and encrypted replies go out empty.
  if (!wx::DecodeAESKey(conf.WX->EncodingAESKey).ok()) {
    return base::InvalidArgumentError(
        "config: wx.aes_key must be 43 characters of the standard Base64 alphabet (A-Z, a-z, "
        "0-9, + and /), which decode to the 32-byte key");
  }

  // The flag marks times, which checkLimit also holds to kMaxSeconds. With wx.timeout = 0 the
  // message is "config: wx.timeout must be a positive number of seconds"; for http.max_body the
  // last two words are missing.
  const std::tuple<std::string_view, int64_t, bool> limits[] = {
      {"wx.timeout", conf.WX->Timeout, true},
      {"http.read_header_timeout", conf.HTTP.ReadHeaderTimeout, true},
      {"http.idle_timeout", conf.HTTP.IdleTimeout, true},
      {"http.max_body", conf.HTTP.MaxBody, false},
      {"http.max_connections", conf.HTTP.MaxConnections, false},
      {"http.max_workers", conf.HTTP.MaxWorkers, false},
  };
  for (const auto& [key, value, seconds] : limits) {
    if (base::Status err = checkLimit(key, value, seconds); !err.ok()) return err;
  }

  const std::pair<std::string_view, const std::string*> schedules[] = {
      {"instant_schedule", &conf.Push.InstantSchedule},
      {"delay_schedule", &conf.Push.DelaySchedule},
      {"period_schedule", &conf.Push.PeriodSchedule},
  };
  for (const auto& [key, expr] : schedules) {
    // Empty means that the job keeps its own schedule, so there is nothing to parse.
    if (expr->empty()) continue;
    if (auto parsed = base::cron::Schedule::Parse(*expr); !parsed.ok()) {
      return base::InvalidArgumentError(
          base::format::Sprintf("config: push.%s: %s", key, parsed.status().message()));
    }
  }
  if (conf.Push.FollowerDailyCap < 0) {
    return base::InvalidArgumentError("config: push.follower_daily_cap must be 0 (off) or more");
  }
  // checkLimit does not fit here, as it refuses 0 and 0 is the way to turn this control off.
  if (conf.Push.DedupeWindow < 0 || conf.Push.DedupeWindow > kMaxSeconds) {
    return base::InvalidArgumentError(base::format::Sprintf(
        "config: push.dedupe_window must be 0 (off) or a number of seconds up to %d", kMaxSeconds));
  }
  if (conf.Push.QuotaProbe <= 0 || conf.Push.QuotaProbe > kMaxSeconds) {
    return base::InvalidArgumentError(base::format::Sprintf(
        "config: push.quota_probe must be a positive number of seconds up to %d", kMaxSeconds));
  }
  // Written as a negated comparison because of nan: every comparison with nan is false, so MaxRate
  // < 0 would let it through, while !(MaxRate >= 0) refuses it. inf is stopped by the upper bound.
  if (!(conf.Push.MaxRate >= 0) || conf.Push.MaxRate > 1e9) {
    return base::InvalidArgumentError(
        "config: push.max_rate must be 0 (no ceiling) or the most template sends a second of "
        "an instance, above 0");
  }
  // These come after the [push] checks, so with several faults in a document the operator sees one
  // at a time, in this order.
  if (base::Status err = checkAPIKeys(conf.API); !err.ok()) return err;
  if (base::Status err = checkWebhooks(conf.Webhooks); !err.ok()) return err;
  if (base::Status err = checkFollowers(conf.Followers); !err.ok()) return err;
  if (conf.Ops) {
    // Half a login, or a console with no address, would leave the operator at a page that
    // never comes.
    const OpsConfig& ops = *conf.Ops;
    // True when exactly one of the two is set; both empty means no console and passes.
    if (ops.ConsoleUser.empty() != ops.ConsolePassword.empty()) {
      return base::InvalidArgumentError(
          "config: ops.console_user and ops.console_password turn the console on together: set "
          "both, or neither");
    }
    // Only the console needs the address: with no login set, an [ops] table without listen passes
    // and leaves the endpoints off.
    if (ops.ConsoleOn() && ops.Listen.empty()) {
      return base::InvalidArgumentError(
          "config: ops.console_user is set but ops.listen is not: the console is served on the "
          "operations address only");
    }
    // Only the user is tested. The split is made at the first colon, so a password may contain
    // one.
    if (ops.ConsoleUser.find(':') != std::string::npos) {
      return base::InvalidArgumentError(
          "config: ops.console_user must not contain ':' (HTTP Basic authentication splits the "
          "user from the password there)");
    }
  }
  return {};
}

}  // namespace notice::config
