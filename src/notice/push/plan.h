// A run's plan: what it sends, in which order, and which ledger rows it records first, made
// from the selection and the pending rows without touching the database or the platform.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "notice/ledger/ledger.h"
#include "notice/model/model.h"
#include "notice/push/job.h"

namespace notice::push {

struct Pending;

// What the sends of one notice share.
struct Notice {
  model::Message message;
  nlohmann::json payload;  // the stored template payload as an object, without a recipient
};

// One template message to make. It owns its share of the notice, so that it can go to another
// thread.
struct Send {
  std::shared_ptr<const Notice> notice;
  ledger::Key key;
  std::string to;
  int64_t countRead = 0;  // the push count that an accepted delay send writes plus one
};

// A notice as the run goes through it: its two lines (the notice, then its recipients as
// read), then its sends in recipient order.
struct Step {
  std::shared_ptr<const Notice> notice;
  std::optional<std::vector<std::string>> recipients;  // none: the target is no list
  std::vector<Send> sends;
};

struct Plan {
  // First: the recipients that earlier runs left pending, of notices that are not due now
  // (due ones go to every recipient with their new cycle).
  std::vector<Step> resumed;
  // Then, before the first due send: the notices whose older cycles have pending rows, to be
  // closed, with the new cycle; and the due cycles' rows to record as pending.
  std::vector<std::pair<int64_t, base::Time>> superseded;
  std::vector<ledger::PendingRow> cycles;
  // Last: the due notices, in the selection's order.
  std::vector<Step> due;
};

// The plan of a run of job at now over the due notices and what earlier runs left pending
// (none: nothing is resumed).
Plan MakePlan(const JobSpec& job, const std::vector<model::Message>& due, const Pending* pending,
              RunTime now);

// The stored template payload as an object; empty when the text is not a JSON object.
nlohmann::json ReadPayload(const std::string& text);
// The recipients: the strings of the stored JSON array, in order. Null, or a text that is not
// a JSON array, gives none; elements that are not strings are passed over, since a send
// without a recipient can only be refused.
std::optional<std::vector<std::string>> ReadTargets(const std::string& text);

}  // namespace notice::push
