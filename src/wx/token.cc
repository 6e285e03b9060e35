#include "wx/token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/metrics/metrics.h"
#include "base/output.h"
#include "base/time.h"
#include "base/urlencoding.h"
#include "wx/crypto.h"

namespace wx {

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

TokenCache::TokenCache(std::string_view appID, std::string dir)
    // The AppID as a file name part: letters, digits, "-" and "_" as they are, other bytes as
    // %XX, so that no AppID can name a path outside the directory.
    : path_(std::move(dir) + "/wx-access-token-" + base::Escape(appID, "-_") + ".json") {}

std::string TokenCache::Get() {
  {
    std::lock_guard lock(mu_);
    if (!token_.empty() && base::UnixNow() < expiresAt_) return token_;
    token_.clear();
  }
  std::string text = readFile();
  if (text.empty()) return "";
  auto entry = nlohmann::json::parse(text, nullptr, false);
  if (!entry.is_object() || !entry.contains("access_token") || !entry.contains("expires_at") ||
      !entry["access_token"].is_string() || !entry["expires_at"].is_number_integer()) {
    return "";  // not ours to read; the next Put replaces it
  }
  auto token = entry["access_token"].get<std::string>();
  auto expiresAt = entry["expires_at"].get<int64_t>();
  if (token.empty() || base::UnixNow() >= expiresAt) {
    ::unlink(path_.c_str());
    return "";
  }
  std::lock_guard lock(mu_);
  token_ = token;
  expiresAt_ = expiresAt;
  return token;
}

std::string TokenCache::readFile() {
  int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  struct stat st {};
  // Only a regular file of ours that nobody else can read or write holds a token we trust.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) == 0) {
    if (!base::ReadAll(fd, text, 65536).ok()) text.clear();  // unreadable or not ours: no token
  }
  ::close(fd);
  return text;
}

void TokenCache::Put(std::string_view token, std::chrono::seconds lifetime) {
  int64_t expiresAt = base::UnixNow() + lifetime.count();
  {
    std::lock_guard lock(mu_);
    token_ = token;
    expiresAt_ = expiresAt;
  }
  std::string text = nlohmann::json{{"access_token", token}, {"expires_at", expiresAt}}.dump();
  // A fresh file under a name nobody can have prepared, then one atomic rename: readers see
  // the old entry or the new one, never a part, and no link is ever followed.
  std::string tmp = path_ + ".tmp-" + RandomAlnum(12);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  if (ok) {
    ok = ::fchmod(fd, 0600) == 0;
    std::string_view rest = text;
    while (ok && !rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) rest.remove_prefix(static_cast<size_t>(n));
    }
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(tmp.c_str(), path_.c_str()) == 0;
  }
  if (!ok) {
    std::string reason = std::strerror(errno);
    if (fd >= 0) ::unlink(tmp.c_str());
    base::WriteStdout("wx: access token kept in memory only: cannot write " + path_ + ": " +
                      reason + "\n");
  }
}

bool TokenCache::Drop(std::string_view token) {
  bool dropped = false;
  {
    std::lock_guard lock(mu_);
    if (token_ == token) {
      token_.clear();
      expiresAt_ = 0;
      dropped = true;
    }
  }
  auto entry = nlohmann::json::parse(readFile(), nullptr, false);
  if (entry.is_object() && entry.contains("access_token") &&
      entry["access_token"] == std::string(token)) {
    dropped = ::unlink(path_.c_str()) == 0 || dropped;
  }
  return dropped;
}

AccessToken::AccessToken(std::string apiURL, std::string appID, std::string appSecret,
                         HttpGetter get, HttpPoster post, bool stable,
                         base::metrics::Counter* renewals)
    : apiURL_(std::move(apiURL)),
      appID_(std::move(appID)),
      appSecret_(std::move(appSecret)),
      get_(std::move(get)),
      post_(std::move(post)),
      stable_(stable && post_),
      renewals_(renewals),
      cache_(appID_, TempDir()) {}

base::StatusOr<std::string> AccessToken::Get() {
  if (auto token = cache_.Get(); !token.empty()) return token;
  uint64_t seen = renewalsEnded_.load();
  std::lock_guard lock(renewMu_);
  if (auto token = cache_.Get(); !token.empty()) return token;
  // A renewal ended while this caller waited for the lock and gave no token: its failure is
  // this caller's too, so that a platform that does not answer is waited for once, not once
  // per caller in line.
  if (renewalsEnded_.load() != seen && !lastRenewal_.ok()) return lastRenewal_;
  auto token = renew();
  lastRenewal_ = token.status();
  ++renewalsEnded_;
  return token;
}

void AccessToken::Drop(std::string_view token) {
  // Under the renewal lock: a renewal may otherwise store a new token between the cache's
  // reading of its file and the removal, and the removal would take the new token with it.
  std::lock_guard lock(renewMu_);
  if (stable_) dropped_ = token;
  if (cache_.Drop(token)) {
    base::WriteStdout("wx: cached access token dropped for appid " + appID_ + "\n");
  }
}

base::StatusOr<std::string> AccessToken::renew() {
  if (stable_) return renewStable();
  std::string endpoint = apiURL_ + "/cgi-bin/token";
  std::string query =
      "?grant_type=client_credential&appid=" + base::QueryEscape(appID_) + "&secret=";
  base::WriteStdout("wx: GET " + endpoint + query + "***\n");
  return readAnswer(endpoint, get_(endpoint + query + base::QueryEscape(appSecret_)));
}

base::StatusOr<std::string> AccessToken::renewStable() {
  std::string endpoint = apiURL_ + "/cgi-bin/stable_token";
  auto ask = [&](bool force) {
    base::WriteStdout("wx: POST " + endpoint + " force_refresh=" + (force ? "true" : "false") +
                      "\n");
    nlohmann::json body = {{"grant_type", "client_credential"},
                           {"appid", appID_},
                           {"secret", appSecret_},
                           {"force_refresh", force}};
    return readAnswer(endpoint, post_(endpoint, body.dump()));
  };
  auto token = ask(false);
  // Normal mode hands back the current token, which another process may have renewed already.
  // Only when it is the very token the platform refused is the current one revoked, and the
  // platform allows that once in 30 seconds.
  if (!token.ok() || dropped_.empty() || *token != dropped_) return token;
  auto now = std::chrono::steady_clock::now();
  if (forced_ && now - *forced_ < std::chrono::seconds(30)) return token;
  forced_ = now;
  return ask(true);
}

base::StatusOr<std::string> AccessToken::readAnswer(const std::string& endpoint,
                                                    const base::StatusOr<HttpAnswer>& answer) {
  if (!answer.ok()) {
    return base::UnavailableError("access token: " + answer.status().message());
  }
  const auto& a = *answer;
  if (a.status != 200) {
    return base::UnavailableError("access token: " + endpoint + " answered " + a.statusText);
  }
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(a.body);
  } catch (const nlohmann::json::exception& e) {
    return base::UnavailableError(std::string("access token: unreadable answer: ") + e.what());
  }
  if (!body.is_object() || !body.contains("access_token") || !body["access_token"].is_string() ||
      body["access_token"].get_ref<const std::string&>().empty()) {
    return base::UnavailableError("access token: no token in answer: " + a.body);
  }
  auto token = body["access_token"].get<std::string>();
  int64_t lifetime = 0;
  if (body.contains("expires_in") && body["expires_in"].is_number_integer()) {
    lifetime = body["expires_in"].get<int64_t>();
  }
  if (lifetime > 0) cache_.Put(token, std::chrono::seconds(lifetime));
  if (renewals_) renewals_->Inc();
  base::WriteStdout("wx: access token renewed for appid " + appID_ + ", valid for " +
                    std::to_string(lifetime) + " s\n");
  return token;
}

}  // namespace wx
