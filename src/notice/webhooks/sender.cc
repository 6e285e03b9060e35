/*
 * Sends the waiting events to the receiver from one background thread. The thread loops over count
 * and sendOnce: sendOnce makes sure of the lease, reads the oldest batch, posts it signed, deletes
 * it once taken, and returns how long to wait. A failure raises pause_, which only this thread
 * touches, and a batch that was taken sets it back to zero. The waiting is cut into slices so that
 * the gauges stay fresh, and a stop request ends it early.
 */
#include "notice/webhooks/sender.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>

#include "base/json/writer.h"
#include "base/metrics/metrics.h"
#include "base/output.h"
#include "mysql/mysql.h"
#include "notice/push/lease.h"

namespace notice::webhooks {
namespace {

using namespace std::chrono_literals;

// The URL without what may be a credential: the user and password, and the query.
std::string shown(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
  // The user part is looked for only before the first slash, since an @ may also stand in the
  // path, and the last @ there counts. For example u:p@host/hook?k=1 has no scheme, so host is 0;
  // the query is cut off, the @ is found at 3, and host/hook remains.
  size_t end = url.find_first_of("?#", host);
  if (end == std::string_view::npos) end = url.size();
  std::string_view rest = url.substr(host, end - host);
  const size_t path = rest.find('/');
  const size_t at = rest.substr(0, path).rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(url.substr(0, host)) + std::string(rest);
}

// Why a POST failed, without the client's "POST URL: " before it (the line names the receiver
// as shown).
std::string failure(const base::Status& err) {
  const std::string& text = err.message();
  // The text is cut after the first colon and space, and only when it starts with "POST "; any
  // other message is returned whole.
  const size_t colon = text.find(": ");
  if (!text.starts_with("POST ") || colon == std::string::npos) return text;
  return text.substr(colon + 2);
}

// events must not be empty, as front and back are read; the callers check that first. Only the
// ends are named: the events 3, 7 and 9 give "ids 3 to 9", though 4 may not be among them.
std::string ids(const std::vector<model::WebhookEvent>& events) {
  if (events.size() == 1) return "id " + std::to_string(events.front().ID);
  return "ids " + std::to_string(events.front().ID) + " to " + std::to_string(events.back().ID);
}

}  // namespace

std::string Signature(std::string_view secret, int64_t unixSeconds, std::string_view body) {
  const std::string t = std::to_string(unixSeconds);
  // The time is signed together with the body, so a receiver that checks the signature also knows
  // that the time is genuine.
  std::string signed_ = t + "." + std::string(body);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signed_.data()), signed_.size(), mac, &n);
  std::string hex;
  hex.reserve(2 * n);
  // The high half of each byte comes first: 0xa7 becomes "a7". The 32 bytes of SHA-256 give 64
  // digits.
  for (unsigned int i = 0; i < n; ++i) {
    hex += "0123456789abcdef"[mac[i] >> 4];
    hex += "0123456789abcdef"[mac[i] & 15];
  }
  return "t=" + t + ",v1=" + hex;
}

// The members are references into the registry, which must therefore outlive the sender. Without a
// registry counters_ stays null, so each use tests it first.
struct Sender::Counters {
  base::metrics::Counter& sent;
  base::metrics::Counter& failed;
  base::metrics::Counter& dropped;
  base::metrics::Gauge& waiting;
  base::metrics::Gauge& oldest;
};

// Starting from zero the pauses run 1, 2, 4, 8, 16, 32, 60, 60 seconds. The first step is a case
// of its own because zero doubled stays zero; 64 is cut to kMostPause.
std::chrono::seconds Sender::NextPause(std::chrono::seconds pause) {
  if (pause < kFirstPause) return kFirstPause;
  return std::min(2 * pause, std::chrono::seconds(kMostPause));
}

// receiver_ is built from the member settings_, not from the parameter, which has been moved from
// by then. This relies on settings_ being declared before receiver_.
Sender::Sender(mysql::DB& db, Settings settings, base::log::Logger& log,
               base::metrics::Registry* metrics)
    : db_(db),
      outbox_(db),
      settings_(std::move(settings)),
      receiver_(shown(settings_.url)),
      http_(log, {.Connect = kConnectLimit, .Total = kCallLimit}) {
  if (metrics) {
    constexpr std::string_view help =
        "Webhook events by result: sent (taken by the receiver), failed (a try the receiver did "
        "not take; an event tried again counts again), dropped (not taken within 24 hours).";
    auto& family = *metrics;
    counters_.reset(new Counters{
        family.AddCounter("notice_webhook_events_total", help, {{"result", "sent"}}),
        family.AddCounter("notice_webhook_events_total", help, {{"result", "failed"}}),
        family.AddCounter("notice_webhook_events_total", help, {{"result", "dropped"}}),
        family.AddGauge("notice_webhook_events_waiting",
                        "Webhook events in the outbox, not taken by the receiver yet (counted "
                        "every 10 seconds)."),
        family.AddGauge("notice_webhook_oldest_event_age_seconds",
                        "Seconds since the change of the oldest webhook event waiting; 0 when "
                        "none waits (counted every 10 seconds).")});
  }
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

Sender::~Sender() {
  // The request must come before the join: run leaves its loop only on a stop, so the join would
  // otherwise never return.
  RequestStop();
  if (thread_.joinable()) thread_.join();
}

void Sender::RequestStop() { thread_.request_stop(); }

bool Sender::sleep(std::stop_token& stop, std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // The condition is constantly false, so a spurious wake-up does not end the wait; only the time
  // or the stop token does. That is why nothing needs to notify wake_.
  wake_.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

void Sender::count() {
  const auto now = std::chrono::steady_clock::now();
  if (!counters_ || now < nextCount_) return;
  // Moved on before the query, so that a failing database is asked once per kCountEvery and not on
  // every round.
  nextCount_ = now + kCountEvery;
  // A count that cannot be read leaves the last one; the database layer reports why.
  base::StatusOr<Backlog> b = outbox_.Waiting();
  if (!b.ok()) return;
  counters_->waiting.Set(static_cast<double>(b->waiting));
  const double age =
      b->oldest
          ? std::chrono::duration<double>(base::Time::Now().Point() - b->oldest->Point()).count()
          : 0;
  // An event's time may lie ahead of this machine's clock; the age is then shown as 0 rather than
  // negative.
  counters_->oldest.Set(std::max(0.0, age));
}

void Sender::run(std::stop_token stop) {
  std::unique_ptr<push::Lease> lease;
  for (;;) {
    count();
    // A result of zero skips the waiting loop below, so a long backlog is sent batch after batch
    // without a pause.
    const auto until = std::chrono::steady_clock::now() + sendOnce(lease);
    if (stop.stop_requested()) break;
    // The backlog is counted while a pause lasts too.
    bool stopped = false;
    for (auto now = std::chrono::steady_clock::now(); now < until && !stopped;
         now = std::chrono::steady_clock::now()) {
      // A pause of 32 seconds is slept as 10, 10, 10 and 2. Rounding up keeps a rest below one
      // millisecond from becoming a sleep of zero, which would spin until the deadline.
      const auto slice = std::min<std::chrono::steady_clock::duration>(until - now, kCountEvery);
      stopped = !sleep(stop, std::chrono::ceil<std::chrono::milliseconds>(slice));
      if (!stopped) count();
    }
    if (stopped) break;
  }
  // The lease is let go of, for another instance to take at once.
  lease.reset();
}

std::chrono::milliseconds Sender::sendOnce(std::unique_ptr<push::Lease>& lease) {
  // A lease that is lost, or that reports it cannot be renewed, is released before anything is
  // sent; a new one may be taken in this same call.
  if (lease && (lease->Lost() || !lease->Unrenewable().empty())) lease.reset();
  if (!lease) {
    // Held by another, taken by another at the same moment, or no database: tried again later.
    auto taken = push::Lease::Take(db_, std::string(kLease));
    if (!taken.ok() || !taken->lease) return kLeaseRetry;
    lease = std::move(taken->lease);
  }
  base::StatusOr<std::vector<model::WebhookEvent>> events =
      outbox_.Oldest(static_cast<int64_t>(kBatch));
  if (!events.ok()) {
    pause_ = NextPause(pause_);
    base::WriteStderrStamped("webhooks: the outbox cannot be read: " + events.status().message() +
                             "; it is read again in " + std::to_string(pause_.count()) + " s");
    return pause_;
  }
  if (events->empty()) return kIdle;

  // Marshalled once, because the signature covers the exact bytes that are posted.
  const std::string body = base::json::Marshal(model::WebhookBatch{*events});
  // Taken anew for each try, so a batch sent again carries a new time and another signature.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  base::StatusOr<web::Response> answer =
      http_.Do({"POST",
                settings_.url,
                {{"Content-Type", "application/json"},
                 {"Notice-Signature", Signature(settings_.secret, now, body)}},
                body});
  const size_t n = events->size();
  if (answer.ok() && answer->StatusCode >= 200 && answer->StatusCode < 300) {
    // Reset before the deletion, so if that fails the pause starts over at 1 second, whatever it
    // was before.
    pause_ = 0s;
    if (counters_) counters_->sent.Inc(n);
    std::vector<int64_t> taken;
    for (const model::WebhookEvent& e : *events) taken.push_back(e.ID);
    if (base::Status err = outbox_.Delete(taken); !err.ok()) {
      // Sent again later: the receiver gets them at least once.
      base::WriteStderrStamped("webhooks: the events sent (" + ids(*events) +
                               ") cannot be deleted from the outbox: " + err.message() +
                               "; they will be sent again");
      pause_ = NextPause(pause_);
      return pause_;
    }
    return 0ms;
  }
  // Events are counted, not calls: a batch of 100 refused twice adds 200.
  if (counters_) counters_->failed.Inc(n);
  pause_ = NextPause(pause_);
  const std::string why = answer.ok() ? "it answered " + answer->Status : failure(answer.status());
  base::WriteStderrStamped("webhooks: " + receiver_ + " did not take " + std::to_string(n) +
                           " events (" + ids(*events) + "): " + why + "; tried again in " +
                           std::to_string(pause_.count()) + " s");
  // Those past their time are given up, the oldest first.
  const auto before = base::Time::Now().Point() - kKeep;
  // Only events of the batch just refused are looked at, so an event is tried at least once before
  // it is dropped, even if it was already too old when read.
  std::vector<model::WebhookEvent> old;
  for (const model::WebhookEvent& e : *events) {
    if (e.At.Point() < before) old.push_back(e);
  }
  if (!old.empty()) {
    std::vector<int64_t> gone;
    for (const model::WebhookEvent& e : old) gone.push_back(e.ID);
    // Counted and reported only once the rows are gone. If the deletion fails, the events stay in
    // the outbox and are tried and judged again.
    if (outbox_.Delete(gone).ok()) {
      if (counters_) counters_->dropped.Inc(old.size());
      base::WriteStderrStamped("webhooks: dropped " + std::to_string(old.size()) + " events (" +
                               ids(old) + ") that " + receiver_ +
                               " has not taken within 24 hours of their change");
    }
  }
  return pause_;
}

}  // namespace notice::webhooks
