/*
 * Turns a TOML file into a Config record and reports the first problem as an error text. Init
 * takes the path from the option, Load reads the whole file, and Decode parses it and walks the
 * tables through Reader, one fill function per table. Absent keys leave their targets as they
 * were, so defaults survive, and unknown keys are ignored. RegisterFlags and the reading of the
 * command line must come before Init, or the default path is used.
 */
#include "apiserver/config/config.h"

#include <fcntl.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/base/ascii.h"
#include "platform/base/output.h"
#include "platform/flag/flag.h"
#include "platform/format/format.h"

namespace apiserver::config {

Config Conf;

namespace {

// Null until RegisterFlags runs; Init then falls back to conf.toml.
std::string* confPath = nullptr;

// Appends to out, so the caller passes an empty string; after a failed read out may hold part of
// the file.
platform::Error readFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return platform::PathError("open", path, errno);
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt a read before any byte arrives; that is no failure, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return platform::PathError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {};
}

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
  Reader(const toml::table& table, std::string path) : table_(table), path_(std::move(path)) {}

  platform::Error Text(std::string_view key, std::string& out) const {
    const toml::node* v = find(key);
    if (!v) return {};
    if (!v->is_string()) return mismatch(key, *v, "string");
    out = v->as_string()->get();
    return {};
  }

  // TOML keeps integers and floats apart, so 5.0 is refused where 5 is accepted. The range is not
  // checked: zero and negative values pass through.
  platform::Error Int(std::string_view key, int64_t& out) const {
    const toml::node* v = find(key);
    if (!v) return {};
    if (!v->is_integer()) return mismatch(key, *v, "integer");
    out = v->as_integer()->get();
    return {};
  }

  platform::Error Bool(std::string_view key, bool& out) const {
    const toml::node* v = find(key);
    if (!v) return {};
    if (!v->is_boolean()) return mismatch(key, *v, "boolean");
    out = v->as_boolean()->get();
    return {};
  }

  // Creates *out and fills it with fill(Reader) when the table is present.
  template <class T, class F>
  platform::Error Table(std::string_view key, std::unique_ptr<T>& out, F fill) const {
    const toml::node* v = find(key);
    if (!v) return {};
    if (!v->is_table()) return mismatch(key, *v, "table");
    // Filled apart and moved into out only on success, so a bad value leaves out unchanged. An
    // empty table still gives a record, holding the defaults.
    auto record = std::make_unique<T>();
    if (auto err = fill(Reader(*v->as_table(), dotted(key)), *record)) return err;
    out = std::move(record);
    return {};
  }

 private:
  // The value of key: written exactly, else the first written with other letter case.
  const toml::node* find(std::string_view key) const {
    if (const toml::node* v = table_.get(key)) return v;
    for (const auto& [k, v] : table_) {
      if (platform::EqualFold(k.str(), key)) return &v;
    }
    return nullptr;
  }

  // Under path "db", key "dsn" gives "db.dsn"; at the top, "listen" stays "listen".
  std::string dotted(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }

  platform::Error mismatch(std::string_view key, const toml::node& v, std::string_view want) const {
    return platform::Error(platform::format::Sprintf(
        "toml: line %d: value of %s has type %s, want %s",
        static_cast<int64_t>(v.source().begin.line), dotted(key), typeName(v.type()), want));
  }

  // Borrowed: the parsed document must outlive each Reader made on it.
  const toml::table& table_;
  std::string path_;
};

platform::Error fillDB(const Reader& r, MySQLConfig& c) {
  if (auto err = r.Text("dsn", c.DSN)) return err;
  if (auto err = r.Int("active", c.Active)) return err;
  if (auto err = r.Int("idle", c.Idle)) return err;
  return r.Int("idle_timeout", c.IdleTimeout);
}

platform::Error fillLog(const Reader& r, pkg::log::Config& c) {
  if (auto err = r.Text("level", c.Level)) return err;
  if (auto err = r.Text("file", c.File)) return err;
  return r.Bool("stdout", c.Stdout);
}

platform::Error fillWX(const Reader& r, WXConfig& c) {
  if (auto err = r.Text("appid", c.AppID)) return err;
  if (auto err = r.Text("secret", c.AppSecret)) return err;
  if (auto err = r.Text("token", c.Token)) return err;
  if (auto err = r.Text("aes_key", c.EncodingAESKey)) return err;
  if (auto err = r.Text("qrcode_url", c.QRCodeURL)) return err;
  if (auto err = r.Text("binding_url", c.BindingURL)) return err;
  return r.Text("api_url", c.ApiURL);
}

}  // namespace

void RegisterFlags() {
  confPath = platform::flag::String("conf", "conf.toml", "default config path");
}

// The values are copied out, since the document ends with this call. On an error, the parts read
// before it stay in conf.
platform::Error Decode(std::string_view text, Config& conf) {
  toml::table doc;
  try {
    // The parser reports bad syntax by throwing; the exception is turned into an Error here.
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return platform::Error(platform::format::Sprintf(
        "toml: line %d: %s", static_cast<int64_t>(e.source().begin.line), e.description()));
  }
  Reader r(doc, "");
  if (auto err = r.Table("db", conf.DB, fillDB)) return err;
  if (auto err = r.Text("listen", conf.Listen)) return err;
  if (auto err = r.Table("log", conf.Log, fillLog)) return err;
  return r.Table("wx", conf.WX, fillWX);
}

platform::Error Load(const std::string& path, Config& conf) {
  std::string text;
  if (auto err = readFile(path, text)) return err;
  return Decode(text, conf);
}

// Load accepts a file that lacks these settings, so this is a separate step after it. An empty dsn
// or api_url passes.
platform::Error CheckRequired(const Config& conf) {
  if (!conf.DB) return platform::Error("config: the [db] table (database settings) is missing");
  if (!conf.WX) return platform::Error("config: the [wx] table (account settings) is missing");
  // Built only after the check that conf.WX exists, as it dereferences it. The order decides which
  // key is reported: with token and aes_key both empty, wx.token is named.
  const std::pair<std::string_view, const std::string*> required[] = {
      {"appid", &conf.WX->AppID},          {"secret", &conf.WX->AppSecret},
      {"token", &conf.WX->Token},          {"aes_key", &conf.WX->EncodingAESKey},
      {"qrcode_url", &conf.WX->QRCodeURL}, {"binding_url", &conf.WX->BindingURL},
  };
  for (const auto& [key, value] : required) {
    if (value->empty()) {
      return platform::Error(platform::format::Sprintf("config: wx.%s is missing or empty", key));
    }
  }
  return {};
}

void Init() {
  std::string path = confPath ? *confPath : "conf.toml";
  if (auto err = Load(path, Conf)) {
    platform::WriteAll(2, err.Text() + "\n");
    std::exit(2);
  }
}

}  // namespace apiserver::config
