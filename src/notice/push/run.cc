#include "notice/push/run.h"

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/metrics/metrics.h"
#include "mysql/mysql.h"
#include "notice/notices/recipient_data.h"
#include "notice/push/committer.h"
#include "notice/push/controls.h"
#include "notice/push/lease.h"
#include "notice/push/notice_run.h"
#include "notice/push/quota.h"
#include "notice/push/recipients.h"
#include "notice/push/recorder.h"
#include "notice/push/store.h"
#include "notice/push/trace.h"
#include "notice/push/width.h"

namespace notice::push {
namespace {

// Recipients read from the ledger at a time.
constexpr int64_t kChunk = 1000;

// The due notices, after the lines of the types passed over for their push_date.
notices::Selection select(const JobSpec& job, const Parts& parts, RunTime now) {
  notices::Selection s = parts.store.Due(job.remind, now);
  for (const notices::UnsendableType& t : s.Unsendable) parts.trace.Unsendable(t);
  return s;
}

// The recipients' line of a notice's list.
std::string linesOf(const model::Message& m, const StoredList& list) {
  RecipientsLine line;
  const bool isList = ForEachRecipient(m, list, [&](int64_t, std::string&& to) { line.Add(to); });
  return line.Text(isList);
}

// A notice's two lines, its recipients read but not recorded.
void writeLines(const Parts& parts, model::Message m, bool withTarget) {
  base::StatusOr<StoredList> list = ReadList(parts.store, m, withTarget);
  parts.trace.Notice(m, list.ok() ? linesOf(m, *list) : RecipientsLine().Text(false));
}

// A selection that came with an error ends the run with it after the first notice's lines,
// before any send.
base::Status failed(const Parts& parts, const notices::Selection& s) {
  if (!s.Messages.empty()) writeLines(parts, s.Messages.front(), s.WithTargets);
  return s.Err;
}

// The sending of one run: its notices one after another, each read, recorded and handed over
// to the dispatcher a chunk at a time.
class Sending {
 public:
  Sending(const JobSpec& job, const Parts& parts, Committer& committer, Dispatcher& dispatcher,
          Controls* controls, RecentSends& recent, base::Time historySince,
          base::metrics::Counter* rejected)
      : job_(job),
        parts_(parts),
        committer_(committer),
        dispatcher_(dispatcher),
        controls_(controls),
        recent_(recent),
        historySince_(historySince),
        rejected_(rejected),
        classified_(dispatcher.PlatformLimits().classified),
        mirrored_(parts.store.Mirrored()) {}

  // A cycle that earlier runs left pending: its pending recipients, in position order.
  base::Status Resume(const Resumed& r) {
    // A delay cycle is counted once: when one of its sends was accepted before, the count read
    // already holds it.
    auto n =
        std::make_shared<NoticeRun>(r.message, r.cycle, r.message.PushCount - (r.counted ? 1 : 0));
    const bool held = open(n);
    base::StatusOr<std::string> target = parts_.store.Target(n->message.ID);
    if (!target.ok()) return target.status();
    n->message.Target = std::move(*target);
    // Its recipients' line: those still pending.
    RecipientsLine line;
    base::Status err = eachPending(*n, [&](std::vector<ledger::PendingRow>& rows) {
      for (const ledger::PendingRow& p : rows) line.Add(p.OpenID);
      return true;
    });
    if (!err.ok()) return cannotRead(err);
    dispatcher_.Begin(n->message, line.Text(true));
    if (held) err = handPending(n);
    closeRefused(*n);
    committer_.Fed(n, n->closedBefore);
    return err;
  }

  // A due notice: its new cycle recorded for every recipient, then sent (withTarget: the
  // selection read its target; superseded: an older cycle of it has pending rows, to be closed
  // first).
  base::Status Due(model::Message m, bool withTarget, const base::Time& cycle, bool superseded) {
    const int64_t countRead = m.PushCount;
    auto n = std::make_shared<NoticeRun>(std::move(m), cycle, countRead);
    if (!open(n)) {
      // Cancelled since the selection: its lines, and nothing else.
      writeLines(parts_, n->message, withTarget);
      committer_.Fed(n, false);
      return {};
    }
    const int64_t id = n->message.ID;
    // Without these the sends go out all the same: the older rows stay pending, to be closed
    // when the notice is due again. The database layer's trace shows why.
    if (superseded) {
      mysql::RepeatOnLostRace([&] {
        return mysql::Outcome{parts_.store.SupersedePending(id, cycle)};
      }).Err.IgnoreError();
    }
    base::StatusOr<StoredList> list = ReadList(parts_.store, n->message, withTarget, mirrored_);
    if (!list.ok()) {
      dispatcher_.Begin(n->message, RecipientsLine().Text(false));
      committer_.Fed(n, false);
      return list.status();
    }
    std::string line;
    if (list->audience) {
      // The recipients' line of a notice to an audience: its list as taken.
      RecipientsLine l;
      base::Status err = ForEachMember(parts_.store, id, [&](int64_t, std::string&& to) {
        l.Add(to);
        return true;
      });
      if (!err.ok()) {
        dispatcher_.Begin(n->message, RecipientsLine().Text(false));
        committer_.Fed(n, false);
        return cannotRead(err);
      }
      line = l.Text(true);
    } else {
      line = linesOf(n->message, *list);
    }
    dispatcher_.Begin(n->message, line);
    line = std::string();  // a million recipients' line is tens of megabytes
    base::StatusOr<bool> existed = parts_.store.HasRows(id, cycle);
    base::Status err = existed.ok() && !*existed ? sendNew(n, *list) : sendAgain(n, *list, existed);
    return err;
  }

 private:
  // A cycle that has no rows yet: its recipients recorded and handed over a chunk at a time,
  // each chunk recorded before its sends. The notice is stamped only once every recipient is
  // recorded: a run that ends before finds it due again with this cycle, recorded in part.
  base::Status sendNew(const std::shared_ptr<NoticeRun>& n, const StoredList& list) {
    const int64_t id = n->message.ID;
    n->stampable = false;
    std::vector<ledger::PendingRow> chunk;
    base::Status failure;
    bool going = true;
    auto flush = [&](bool last) {
      if (!going) return;
      if (!chunk.empty()) {
        base::Status err =
            Retried([&] { return parts_.store.RecordPending(chunk, ledger::Recording::kNew); });
        if (!err.ok()) {
          committer_.Break("the delivery ledger cannot be written: " + err.message());
          going = false;
          return;
        }
      }
      if (last) n->stampable = true;
      // A notice the platform refused is still recorded to its end, so that its cycle is whole
      // and closed as rejected: it is not due again before its next cycle.
      if (!n->refused.load()) failure = hand(n, chunk);
      going = failure.ok() && !n->cancelled->load() && !dispatcher_.Stopped();
      chunk.clear();
    };
    base::StatusOr<bool> read = eachRecipient(*n, list, [&](int64_t position, std::string&& to) {
      if (!going) return false;
      chunk.push_back({{id, n->cycle, position}, std::move(to)});
      if (static_cast<int64_t>(chunk.size()) == kChunk) flush(false);
      return going;
    });
    // A list that cannot be read to its end leaves the cycle recorded in part, unstamped: the
    // notice is due again with it.
    if (!read.ok()) {
      committer_.Fed(n, false);
      return cannotRead(read.status());
    }
    flush(true);
    closeRefused(*n);
    committer_.Fed(n, n->closedBefore);
    return failure;
  }

  // A cycle recorded before (its notice due again with the same cycle: a run that ended before
  // its notice's stamp, or a period notice run twice a day): recorded again whole, keeping the
  // rows a run has handled except for the period job, which sends at every run; then its
  // pending rows are handed over from the ledger. Rows handled already stamp the notice.
  base::Status sendAgain(const std::shared_ptr<NoticeRun>& n, const StoredList& list,
                         const base::StatusOr<bool>& existed) {
    const int64_t id = n->message.ID;
    const bool keepHandled = job_.stamp != Stamp::kNothing;
    Recorder recorder(parts_.store,
                      keepHandled ? ledger::Recording::kKeepHandled : ledger::Recording::kAgain);
    base::StatusOr<bool> read = eachRecipient(*n, list, [&](int64_t position, std::string&& to) {
      if (!n->cancelled->load()) recorder.Add({{id, n->cycle, position}, std::move(to)});
      return true;
    });
    base::Status recorded = recorder.Finish();
    if (!read.ok()) {
      committer_.Fed(n, false);
      return cannotRead(read.status());
    }
    const bool isList = *read;
    if (!recorded.ok()) {
      committer_.Break("the delivery ledger cannot be written: " + recorded.message());
      committer_.Fed(n, false);
      return {};
    }
    bool handled = false;
    if (keepHandled && (!existed.ok() || *existed)) {
      base::StatusOr<bool> has = parts_.store.HasHandled(id, n->cycle);
      handled = has.ok() && *has;
    }
    base::Status err = isList ? handPending(n) : base::Status();
    closeRefused(*n);
    committer_.Fed(n, handled || n->closedBefore);
    return err;
  }

  // Takes the hold on n: false when it is cancelled. Without the database's answer the notice
  // is sent all the same, as before cancelling existed; the database layer's trace shows why.
  bool open(const std::shared_ptr<NoticeRun>& n) {
    base::StatusOr<bool> held = committer_.Open(n);
    if (held.ok() && !*held) return false;
    if (classified_) {
      // Without the answer its recipients rejected before may get one send more each; the
      // database layer's trace shows why.
      base::StatusOr<bool> any = parts_.store.HasRejected(n->message.ID);
      n->hasRejected = any.ok() && *any;
      // A template that fits another notice of the run needs no first send alone.
      if (dispatcher_.TemplateProven(*n)) n->proven = true;
    }
    return true;
  }

  // A notice the platform refused: its pending rows of the cycle (those not handed over) are
  // closed as rejected. Without that they would be sent by the next run; the database layer's
  // trace shows why.
  void closeRefused(const NoticeRun& n) {
    if (!n.refused.load()) return;
    base::StatusOr<int64_t> closed = 0;
    Retried([&] {
      closed = parts_.store.RejectPending(n.message.ID, n.cycle, n.refusal);
      return closed.status();
    }).IgnoreError();
    if (closed.ok() && rejected_) rejected_->Inc(static_cast<uint64_t>(*closed));
  }

  // The rows whose recipients were rejected in an earlier cycle of n: recorded rejected at
  // once, not handed over. False when that cannot be written (the ledger is broken).
  bool rejectBefore(NoticeRun& n, std::vector<ledger::PendingRow>& rows) {
    if (!n.hasRejected || rows.empty()) return true;
    auto rejected =
        parts_.store.Rejected(n.message.ID, rows.front().key.Position, rows.back().key.Position);
    // Unread, they are sent; the database layer's trace shows why.
    if (!rejected.ok() || rejected->empty()) return true;
    std::map<int64_t, const ledger::Rejection*> byPosition;
    for (const ledger::Rejection& r : *rejected) byPosition[r.Position] = &r;
    Batch batch;
    std::erase_if(rows, [&](ledger::PendingRow& p) {
      auto it = byPosition.find(p.key.Position);
      if (it == byPosition.end() || it->second->OpenID != p.OpenID) return false;
      batch.marks.push_back({p.key,
                             p.OpenID,
                             ledger::kRejected,
                             {it->second->Errcode, it->second->Errmsg, std::nullopt},
                             std::nullopt,
                             p.ID});
      return true;
    });
    if (!closeBefore(n, batch)) return false;
    if (rejected_) rejected_->Inc(batch.marks.size());
    return true;
  }

  // Commits the marks of rows closed before they are handed over (rejected, unfollowed). False
  // when that cannot be written (the ledger is broken).
  bool closeBefore(NoticeRun& n, const Batch& batch) {
    if (batch.marks.empty()) return true;
    if (base::Status err = Retried([&] { return parts_.store.Commit(batch); }); !err.ok()) {
      committer_.Break("the delivery ledger cannot be written: " + err.message());
      return false;
    }
    n.closedBefore = true;
    return true;
  }

  // Calls each with every recipient of n's list and its position, in order, while it gives
  // true: of the list of its audience, a part at a time, or of the list stored with it.
  // Whether there was a list; the error: the audience's list could not be read.
  base::StatusOr<bool> eachRecipient(const NoticeRun& n, const StoredList& list,
                                     const std::function<bool(int64_t, std::string&&)>& each) {
    if (list.audience) {
      if (base::Status err = ForEachMember(parts_.store, n.message.ID, each); !err.ok()) return err;
      return true;
    }
    bool going = true;
    return ForEachRecipient(n.message, list, [&](int64_t position, std::string&& to) {
      if (going) going = each(position, std::move(to));
    });
  }

  // The rows whose recipients the mirror holds as left: recorded unfollowed at once, not
  // handed over. False when that cannot be written (the ledger is broken).
  bool holdUnfollowed(NoticeRun& n, std::vector<ledger::PendingRow>& rows) {
    if (rows.empty()) return true;
    std::vector<std::string> openids;
    openids.reserve(rows.size());
    for (const ledger::PendingRow& p : rows) openids.push_back(p.OpenID);
    auto left = parts_.store.WhoLeft(openids);
    // Unread, they are sent: a follower who left is refused by the platform (43004), which
    // marks it left; the database layer's trace shows why.
    if (!left.ok() || left->empty()) return true;
    Batch batch;
    std::erase_if(rows, [&](ledger::PendingRow& p) {
      if (!left->contains(p.OpenID)) return false;
      batch.marks.push_back({p.key,
                             p.OpenID,
                             ledger::kUnfollowed,
                             {std::nullopt, ledger::kUnfollowedErrmsg, std::nullopt},
                             std::nullopt,
                             p.ID});
      return true;
    });
    return closeBefore(n, batch);
  }

  // The run stops sending: its ledger cannot be read.
  base::Status cannotRead(const base::Status& err) {
    committer_.Break("the delivery ledger cannot be read: " + err.message());
    return {};
  }

  // Calls each with the pending rows of n's cycle, kChunk at a time in position order, while
  // it gives true.
  base::Status eachPending(const NoticeRun& n,
                           const std::function<bool(std::vector<ledger::PendingRow>&)>& each) {
    for (int64_t after = -1;;) {
      base::StatusOr<std::vector<ledger::PendingRow>> rows =
          parts_.store.PendingRows(n.message.ID, n.cycle, after, kChunk);
      if (!rows.ok()) return rows.status();
      if (rows->empty() || !each(*rows)) return {};
      if (static_cast<int64_t>(rows->size()) < kChunk) return {};
      after = rows->back().key.Position;
    }
  }

  // Hands over rows of n's cycle, until the notice is cancelled or the sending stops. The
  // sending controls look back on what the rows' followers were sent lately; without that,
  // the run sends nothing more rather than more than they allow.
  base::Status hand(const std::shared_ptr<NoticeRun>& n, std::vector<ledger::PendingRow>& rows) {
    if (controls_ && Controls::NeedsHistory(parts_.config)) {
      std::vector<std::string> openids;
      openids.reserve(rows.size());
      for (const ledger::PendingRow& p : rows) openids.push_back(p.OpenID);
      auto read = parts_.store.AcceptedSince(openids, historySince_);
      if (!read.ok()) return read.status();
      // A send with data of its own is compared by its own payload, as the slots compare it.
      for (ledger::AcceptedSend& a : *read) {
        if (a.Data.empty()) continue;
        nlohmann::json stored = nlohmann::json::parse(a.Payload, nullptr, false);
        a.Payload =
            notices::WithData(stored.is_object() ? stored : nlohmann::json::object(), a.Data);
      }
      recent_.Merge(*read, historySince_);
    }
    if (classified_ && !rejectBefore(*n, rows)) return {};
    if (mirrored_ && !holdUnfollowed(*n, rows)) return {};
    base::StatusOr<std::vector<std::string>> payloads = ownPayloads(*n, rows);
    if (!payloads.ok()) return payloads.status();
    for (size_t i = 0; i < rows.size(); ++i) {
      // Until one answer says the notice fits, its sends go one at a time: a notice that the
      // platform refuses costs one call, not one per slot.
      if (classified_ && !n->proven.load() && n->settled.load() < n->handed.load()) {
        dispatcher_.AwaitProof(*n);
      }
      if (n->cancelled->load() || n->refused.load()) return {};
      ledger::PendingRow& p = rows[i];
      std::string own = payloads->empty() ? std::string() : std::move((*payloads)[i]);
      if (!dispatcher_.Dispatch({n, p.key, std::move(p.OpenID), p.ID, std::move(own)})) return {};
    }
    return {};
  }

  // The payloads of their own of the recipients of rows (in position order) that have data of
  // their own, each beside its row (empty: the notice's); none at all for a notice without
  // such data, which is asked once.
  base::StatusOr<std::vector<std::string>> ownPayloads(
      NoticeRun& n, const std::vector<ledger::PendingRow>& rows) {
    std::vector<std::string> out;
    if (!n.withData) {
      base::StatusOr<bool> has = parts_.store.HasRecipientData(n.message.ID);
      if (!has.ok()) return has.status();
      n.withData = *has;
    }
    if (!*n.withData || rows.empty()) return out;
    std::vector<int64_t> positions;
    positions.reserve(rows.size());
    for (const ledger::PendingRow& p : rows) positions.push_back(p.key.Position);
    auto own = parts_.store.RecipientData(n.message.ID, positions);
    if (!own.ok()) return own.status();
    out.resize(rows.size());
    size_t j = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      while (j < own->size() && (*own)[j].Position < rows[i].key.Position) ++j;
      if (j < own->size() && (*own)[j].Position == rows[i].key.Position) {
        out[i] = notices::WithData(n.payload, (*own)[j].Data);
      }
    }
    return out;
  }

  // Hands over the pending recipients of n's cycle, read from the ledger.
  base::Status handPending(const std::shared_ptr<NoticeRun>& n) {
    base::Status failure;
    base::Status err = eachPending(*n, [&](std::vector<ledger::PendingRow>& rows) {
      failure = hand(n, rows);
      return failure.ok() && !n->cancelled->load() && !n->refused.load() && !dispatcher_.Stopped();
    });
    if (!err.ok()) return cannotRead(err);
    return failure;
  }

  const JobSpec& job_;
  const Parts& parts_;
  Committer& committer_;
  Dispatcher& dispatcher_;
  Controls* const controls_;
  RecentSends& recent_;
  const base::Time historySince_;
  base::metrics::Counter* const rejected_;  // notice_deliveries_total{state="rejected"}
  const bool classified_;
  const bool mirrored_;  // [followers]: the mirror of the followers and the audiences
};

// The run after its first line and its lease: the recipients that earlier runs left pending,
// then the due notices.
base::Status send(const JobSpec& job, const Parts& parts, RunTime now, const Control& ctl,
                  const Lease* lease) {
  notices::Selection selected = select(job, parts, now);
  if (!selected.Err.ok()) return failed(parts, selected);
  // Rows that cannot be read leave the pending recipients for the next run.
  base::StatusOr<std::vector<Resumed>> pending = parts.store.PendingOf(job.remind);
  std::vector<Resumed> resumed;
  std::set<int64_t> superseded;
  if (pending.ok()) {
    std::map<int64_t, base::Time> dueCycles;
    for (const model::Message& m : selected.Messages) {
      dueCycles[m.ID] = CycleOf(job, m, now);
    }
    for (Resumed& r : *pending) {
      auto due = dueCycles.find(r.message.ID);
      if (due == dueCycles.end()) {
        resumed.push_back(std::move(r));
      } else if (!(due->second == r.cycle)) {
        // Due again: its new cycle goes to every recipient.
        superseded.insert(r.message.ID);
      }
    }
  }
  RecentSends ownRecent;
  RecentSends& recent = ctl.recent ? *ctl.recent : ownRecent;
  std::optional<Controls> controls;
  if (Controls::On(parts.config)) controls.emplace(parts.config, now, recent);

  Committer committer(parts.store, job, lease ? lease->Owner() : Lease::NewOwner(),
                      parts.config.Concurrency);
  StopRules rules{ctl.stop};
  if (lease) {
    rules.leaseLost = [lease] { return lease->Lost(); };
    rules.leaseUnrenewable = [lease] { return lease->Unrenewable(); };
  }
  if (const QuietGate* quiet = ctl.quiet) {
    rules.quietBegan = quiet->now;
    rules.stoppedForQuiet = [quiet, &job, &parts, now] {
      quiet->Hold(now);
      parts.trace.QuietHoursBegan(job, quiet->hours.Text());
    };
  }
  // The platform's limits; a run without the job's width or the instance's ceiling has its own.
  Limits limits{parts.config.ClientMsgID, parts.config.ClassifiedRefusals, ctl.width, ctl.rate,
                ctl.quota};
  std::optional<Width> ownWidth;
  if (limits.classified && !limits.width) {
    limits.width = &ownWidth.emplace(parts.config.Concurrency);
  }
  std::optional<RateLimit> ownRate;
  if (parts.config.MaxRate > 0 && !limits.rate) {
    limits.rate = &ownRate.emplace(parts.config.MaxRate);
  }
  if (limits.width) limits.width->Begin();
  Dispatcher dispatcher(job, parts.sender, committer, parts.trace, parts.config.Concurrency,
                        std::move(rules), ctl.sends, controls ? &*controls : nullptr, limits);
  Sending sending(job, parts, committer, dispatcher, controls ? &*controls : nullptr, recent,
                  Controls::HistorySince(parts.config, now), ctl.sends.deliveriesRejected);
  base::Status err;
  for (const Resumed& r : resumed) {
    if (dispatcher.Stopped() || !err.ok()) break;
    err = sending.Resume(r);
  }
  // Each notice goes with its turn: what the selection read of it is let go of with its sends.
  for (model::Message& m : selected.Messages) {
    if (dispatcher.Stopped() || !err.ok()) break;
    const base::Time cycle = CycleOf(job, m, now);
    const bool again = superseded.contains(m.ID);
    err = sending.Due(std::move(m), selected.WithTargets, cycle, again);
  }
  dispatcher.Drain();
  if (controls) parts.trace.HeldBack(job, controls->HeldBack());
  if (limits.width) {
    if (Width::Span w = limits.width->End(); w.narrowed > 0) {
      parts.trace.Narrowed(job, w.throttled, w.began, w.narrowest, w.ended);
    }
  }
  return err;
}

// A run that comes due in quiet hours is held back: it says so, is counted, and leaves the
// job to run when they end.
bool held(const JobSpec& job, const Parts& parts, RunTime now, const Control& ctl) {
  if (!ctl.quiet || !ctl.quiet->now()) return false;
  ctl.quiet->Hold(now);
  if (ctl.quiet->skipped) ctl.quiet->skipped->Inc();
  parts.trace.QuietHours(job, ctl.quiet->hours.Text());
  return true;
}

}  // namespace

namespace {

// The activation after its first line and its quiet hours.
base::Status activate(const JobSpec& job, const Parts& parts, mysql::DB& db, RunTime now,
                      const Control& ctl) {
  // A cluster node that is not synced may be behind the others, or cut off from them: its
  // instance leaves the run to one whose node is. A state that cannot be read leaves the
  // decision to the lease, which fails the run with the database's error.
  if (base::StatusOr<mysql::Node> node = db.ReadNode(); node.ok() && !node->Synced()) {
    if (ctl.skippedNotSynced) ctl.skippedNotSynced->Inc();
    parts.trace.NotSynced(job, node->Describe());
    return {};
  }
  // The day's quota, paused for every instance: nothing is sent. A pause that cannot be read
  // leaves the run as without the watch (the lease then fails with the database's error).
  if (ctl.quota) {
    if (base::StatusOr<QuotaWatch::Verdict> v = ctl.quota->Before(); v.ok()) {
      if (v->kind == QuotaWatch::Verdict::kPaused) {
        if (ctl.skippedQuota) ctl.skippedQuota->Inc();
        parts.trace.QuotaSkipped(job, v->pause.since, v->pause.until);
        return {};
      }
      if (v->kind == QuotaWatch::Verdict::kResumed) {
        parts.trace.QuotaBack(job, v->reading ? std::optional(v->reading->Remain) : std::nullopt);
      }
    }
  }
  auto taken = Lease::Take(db, job.name);
  if (!taken.ok()) {
    // No lease without the database, and no selection either: the selection runs all the same,
    // so that the run fails with its error as it always has. Nothing is sent without the lease.
    notices::Selection selected = select(job, parts, now);
    if (!selected.Err.ok()) return failed(parts, selected);
    parts.trace.LeaseUnavailable(job, taken.status().message());
    return taken.status();
  }
  if (!taken->lease) {
    if (ctl.skippedLease) ctl.skippedLease->Inc();
    parts.trace.LeaseHeld(job, taken->holder);
    return {};
  }
  return send(job, parts, now, ctl, taken->lease.get());
}

}  // namespace

base::Status RunJob(const JobSpec& job, const Parts& parts, mysql::DB& db, RunTime now,
                    const Control& ctl) {
  parts.trace.FirstLine(job);
  base::Status err =
      held(job, parts, now, ctl) ? base::Status() : activate(job, parts, db, now, ctl);
  // What is left for the followers, after every activation, on every instance.
  if (ctl.pending) {
    if (base::StatusOr<int64_t> n = parts.store.PendingCount(job.remind); n.ok()) {
      ctl.pending->Set(static_cast<double>(*n));
    }
  }
  return err;
}

base::Status RunWithoutLease(const JobSpec& job, const Parts& parts, RunTime now,
                             const Control& ctl) {
  parts.trace.FirstLine(job);
  if (held(job, parts, now, ctl)) return {};
  return send(job, parts, now, ctl, nullptr);
}

}  // namespace notice::push
