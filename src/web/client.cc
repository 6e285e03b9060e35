#include "web/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <boost/beast/http/status.hpp>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/ascii.h"
#include "base/log/log.h"
#include "base/urlencoding.h"

namespace web {

namespace {

// Idle handles kept for reuse, and the connections each keeps: at most 256 x 2 = 512 idle
// connections, so that a push run of up to 256 sends in flight reuses its connections rather
// than opening one a send. A handle keeps its own connections (curl does not support sharing
// one connection cache between threads), so handles are lent out one per call, most recent
// first; a handle talks to one or two hosts (the platform, the user service).
constexpr size_t kIdleHandles = 256;
constexpr long kConnectionsPerHandle = 2;

std::string Env(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (!v || !*v) v = std::getenv(lower);
  return v ? v : "";
}

struct Url {
  std::string scheme, host;
};

Url Parse(const std::string& url) {
  Url out;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return out;
  for (auto [part, dest] :
       {std::pair{CURLUPART_SCHEME, &out.scheme}, {CURLUPART_HOST, &out.host}}) {
    char* v = nullptr;
    if (curl_url_get(u.get(), part, &v, 0) == CURLUE_OK) *dest = v;
    curl_free(v);
  }
  return out;
}

// localhost, an IPv4 address in 127.0.0.0/8 (not a name that merely starts with "127."), or ::1.
bool IsLoopback(const std::string& host) {
  in_addr v4{};
  return base::EqualFold(host, "localhost") || host == "[::1]" ||
         (inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127);
}

// Collects the headers of the final answer; a new status line (after a redirect, a 100 or a
// proxy's CONNECT answer) starts over.
struct Collector {
  Response resp;
  std::string reason;
  bool headDone = false;  // the final answer's head arrived: a failure after it is the body's
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collector*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) c->headDone = true;
  if (line.starts_with("HTTP/")) {
    c->resp.Header.clear();
    c->reason.clear();
    c->headDone = false;
    // "HTTP/1.1 502 Bad Gateway": the reason phrase follows the second space, if any.
    size_t sp = line.find(' ');
    size_t sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
    if (sp2 != std::string_view::npos) c->reason = line.substr(sp2 + 1);
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    c->resp.Header.emplace_back(line.substr(0, colon), value);
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Collector*>(user)->resp.Body.append(data, size * n);
  return size * n;
}

std::string WithoutQuery(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

}  // namespace

Client::Client(base::log::Logger& log, Timeouts timeouts)
    : log_(log),
      timeouts_(timeouts),
      proxy_{Env("HTTP_PROXY", "http_proxy"), Env("HTTPS_PROXY", "https_proxy"),
             Env("NO_PROXY", "no_proxy")} {
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

Client::~Client() {
  for (void* h : idle_) curl_easy_cleanup(h);
  curl_global_cleanup();
}

void* Client::take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void Client::give(void* h) {
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < kIdleHandles) {
      idle_.push_back(h);
      return;
    }
  }
  curl_easy_cleanup(h);
}

// The proxy for url: by its scheme, none for loopback hosts. NO_PROXY is left to curl.
std::string Client::proxyFor(const std::string& url) const {
  if (proxy_.http.empty() && proxy_.https.empty()) return "";
  Url u = Parse(url);
  if (IsLoopback(u.host)) return "";
  return base::EqualFold(u.scheme, "https") ? proxy_.https : proxy_.http;
}

std::string Response::HeaderValue(std::string_view name) const {
  for (const auto& [k, v] : Header) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

base::StatusOr<Response> Client::Do(const Request& req) {
  CURL* h = take();
  if (!h) return base::InternalError(req.Method + " " + WithoutQuery(req.URL) + ": no curl handle");
  curl_easy_reset(h);  // keeps the handle's live connections

  Collector c;
  char errbuf[CURL_ERROR_SIZE] = "";
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.Header)
    headers = curl_slist_append(headers, (k + ": " + v).c_str());
  headers = curl_slist_append(headers, "Expect:");  // send the body at once

  std::string proxy = proxyFor(req.URL);
  curl_easy_setopt(h, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &c);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &c);
  // curl's connect phase covers the TLS handshake as well; the overall limit covers everything,
  // name lookup and redirects included.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts_.Total.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts_.Connect.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, kConnectionsPerHandle);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // empty: no proxy
  curl_easy_setopt(h, CURLOPT_NOPROXY, proxy_.noProxy.c_str());
  if (req.Method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (req.Method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.Body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
  }

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  give(h);

  if (rc != CURLE_OK) {
    std::string detail = *errbuf ? errbuf : curl_easy_strerror(rc);
    base::Status err =
        base::UnavailableError(req.Method + " " + WithoutQuery(req.URL) + ": " + detail);
    // After the final head only the body can fail, except for a redirect loop, which leaves
    // no answer at all.
    if (!c.headDone || status == 0 || rc == CURLE_TOO_MANY_REDIRECTS) return err;
    c.resp.BodyErr = err;
  }
  c.resp.StatusCode = static_cast<int>(status);
  if (c.reason.empty()) {  // HTTP/2 carries no reason phrase: use the standard one
    auto known = boost::beast::http::obsolete_reason(
        static_cast<boost::beast::http::status>(static_cast<unsigned>(status)));
    if (known != "<unknown-status>") c.reason = known;
  }
  c.resp.Status = std::to_string(status) + (c.reason.empty() ? "" : " " + c.reason);
  return std::move(c.resp);
}

std::string EncodeQuery(const std::map<std::string, std::string>& params) {
  std::string query;
  for (const auto& [k, v] : params) {
    if (!query.empty()) query += '&';
    query += base::QueryEscape(k) + "=" + base::QueryEscape(v);
  }
  return query;
}

base::StatusOr<Response> Client::HttpPost(std::string_view url, std::string_view contentType,
                                          std::string_view body) {
  log_.Errorf("HttpPost====enter body=======%+v\n", body);
  auto r = Do(
      {"POST", std::string(url), {{"Content-Type", std::string(contentType)}}, std::string(body)});
  if (!r.ok() || r->StatusCode != 200) {
    log_.Errorf("post  err ====%+v===%+v\n", r.status(), r.ok() ? r->StatusCode : 0);
    if (!r.ok()) return r.status();
    return base::UnavailableError("POST " + WithoutQuery(url) + ": status " + r->Status);
  }
  log_.Errorf("resp=====%+v\n", r->StatusCode);
  r->Body.clear();  // the callers use only the fact that an answer came
  return r;
}

base::StatusOr<Response> Client::HttpGet(std::string_view url,
                                         const std::map<std::string, std::string>& params) {
  auto r = Do({"GET", std::string(url) + "?" + EncodeQuery(params), {}, {}});
  // A body cut short still gives the response, with BodyErr, for the caller to report.
  if (!r.ok()) return r.status();
  if (r->StatusCode != 200) {
    return base::UnavailableError("GET " + WithoutQuery(url) + ": status " + r->Status);
  }
  return r;
}

}  // namespace web
