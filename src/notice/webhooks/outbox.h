// The outbox of the delivery webhooks, table webhook_event (written by the ledger, see
// ledger/events.h): its oldest events as the receiver gets them, their deletion once taken,
// and how many wait.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/status.h"
#include "base/time.h"
#include "mysql/fwd.h"
#include "notice/model/api.h"

namespace notice::webhooks {

// The events waiting, and when the oldest of them happened.
struct Backlog {
  int64_t waiting = 0;
  std::optional<base::Time> oldest;
};

class Outbox {
 public:
  // db must outlive the outbox.
  explicit Outbox(mysql::DB& db) : db_(db) {}

  // The oldest events, at most limit, in id order, each with its notice's metadata.
  base::StatusOr<std::vector<model::WebhookEvent>> Oldest(int64_t limit);
  // Deletes the events of ids.
  base::Status Delete(const std::vector<int64_t>& ids);
  base::StatusOr<Backlog> Waiting();

 private:
  mysql::DB& db_;
};

}  // namespace notice::webhooks
