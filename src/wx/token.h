// The account's access token: obtained from the platform's token endpoint, cached per AppID in
// memory and in a file of the temporary directory that outlives the process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/fwd.h"
#include "base/status.h"

namespace wx {

// The cache of one AppID. The file (mode 0600) is only ever created afresh under a temporary
// name without following links and renamed into place; a file that is not a regular file of
// ours, readable by us alone, is ignored. Safe to share between threads.
class TokenCache {
 public:
  // dir: the directory of the file (TMPDIR, else /tmp).
  TokenCache(std::string_view appID, std::string dir);

  // The unexpired token, or empty text. An expired entry is removed.
  std::string Get();
  // Stores token for lifetime, counted from now.
  void Put(std::string_view token, std::chrono::seconds lifetime);
  // Forgets token, in memory and on disk, where it is still the one kept; a newer token that
  // another caller or process put meanwhile stays. True when something was forgotten.
  bool Drop(std::string_view token);

  const std::string& Path() const { return path_; }

 private:
  std::string readFile();

  std::string path_;
  std::mutex mu_;  // guards the copy in memory
  std::string token_;
  int64_t expiresAt_ = 0;  // Unix seconds
};

// The directory of the cache files: TMPDIR, else /tmp.
std::string TempDir();

// The answer to a GET, as far as the token request needs it.
struct HttpAnswer {
  int status = 0;
  std::string statusText;  // "200 OK"
  std::string body;
};
using HttpGetter = std::function<base::StatusOr<HttpAnswer>(const std::string& url)>;
// A POST of a JSON body.
using HttpPoster =
    std::function<base::StatusOr<HttpAnswer>(const std::string& url, const std::string& body)>;

// The access token of one account.
class AccessToken {
 public:
  // apiURL: base URL of the platform's API, without a trailing slash. With stable, tokens come
  // from the stable-token endpoint (POSTed with post) instead of the token endpoint (get):
  // every process of the account then holds the same token, and none cancels another's.
  // renewals, when given, counts the tokens obtained from the endpoint.
  AccessToken(std::string apiURL, std::string appID, std::string appSecret, HttpGetter get,
              HttpPoster post = {}, bool stable = false,
              base::metrics::Counter* renewals = nullptr);

  // The cached token, else a new one from the token endpoint. In stable mode the endpoint is
  // asked in normal mode; only when that hands back the token dropped last (the platform said
  // it is no longer valid) is it asked again with force_refresh, at most once in 30 seconds.
  // Renewals are serialised by the account's one lock; a caller that waited for it reads the cache
  // again first, and when the renewal it waited for failed, ends with that failure rather than
  // trying again at once. A renewal lasts no longer than the time limit of the getter (or
  // poster). An error names the failure and never holds the AppSecret.
  base::StatusOr<std::string> Get();
  // Drops token from the cache, after the platform said it is no longer valid. Callers that
  // failed with the same token together cause one renewal, not one each. Waits for a renewal
  // in progress, so that the token it stores is never the one removed.
  void Drop(std::string_view token);

 private:
  base::StatusOr<std::string> renew();
  base::StatusOr<std::string> renewStable();
  // The token and its lifetime in an answer of either endpoint; kept in the cache.
  base::StatusOr<std::string> readAnswer(const std::string& endpoint,
                                         const base::StatusOr<HttpAnswer>& answer);

  std::string apiURL_, appID_, appSecret_;
  HttpGetter get_;
  HttpPoster post_;
  bool stable_ = false;
  // Stable mode, guarded by renewMu_: the token dropped last, and when force_refresh was
  // last asked for.
  std::string dropped_;
  std::optional<std::chrono::steady_clock::time_point> forced_;
  base::metrics::Counter* renewals_;
  TokenCache cache_;
  std::mutex renewMu_;  // held across a renewal, and by Drop
  // Renewals ended so far, and the failure of the last one (OK when it gave a token); guarded
  // by renewMu_, the count also read without it to tell whether one ended while waiting.
  std::atomic<uint64_t> renewalsEnded_{0};
  base::Status lastRenewal_;
};

}  // namespace wx
