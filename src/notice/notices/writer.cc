#include "notice/notices/writer.h"

#include <utility>

#include "mysql/mysql.h"

namespace notice::notices {
namespace {

// Tries of a batch that loses a race with another transaction, in all.
constexpr int kBatchTries = 3;

}  // namespace

void Writer::Add(model::Message row, Done done) {
  std::unique_lock lock(mu_);
  if (stopped_) {
    lock.unlock();
    Pending p{std::move(row), std::move(done)};
    return writeOne(p);
  }
  // One thread: the rows that come while a batch is written make the next batch. (More
  // threads wrote smaller batches, for more of the database's time and no more notices.)
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  queue_.push_back({std::move(row), std::move(done)});
  if (queue_.size() == 1) added_.notify_one();
}

void Writer::Stop() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    t = std::move(thread_);
  }
  added_.notify_one();
  if (t.joinable()) t.join();
}

void Writer::run() {
  std::vector<Pending> batch;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      added_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopped, and everything written
      // What came while the last batch was written goes together.
      size_t n = std::min(queue_.size(), kMaxRows);
      batch.assign(std::make_move_iterator(queue_.begin()),
                   std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(n)));
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    write(batch);
    batch.clear();
  }
}

void Writer::writeOne(Pending& p) {
  // Repeated only when it lost a race, which means nothing was stored.
  mysql::Outcome o = mysql::RepeatOnLostRace([&] {
    model::Message row = p.row;
    return db_.Create(row);
  });
  p.done(o);
}

void Writer::write(std::vector<Pending>& batch) {
  if (batch.size() == 1) return writeOne(batch.front());
  std::vector<model::Message> rows;
  mysql::Committed c;
  for (int i = 0; i < kBatchTries; ++i) {
    rows.clear();
    for (const Pending& p : batch) rows.push_back(p.row);
    c = db_.Transact([&](mysql::Tx& tx) { return tx.CreateAll(rows).Err; });
    if (!mysql::IsLostRace(c.Err)) break;
  }
  if (c.Err.ok()) {
    for (size_t i = 0; i < batch.size(); ++i) batch[i].done(mysql::Outcome{{}, 1, rows[i].ID});
    return;
  }
  if (c.Unknown) {
    // Written again, the rows might be stored twice.
    for (Pending& p : batch) p.done(mysql::Outcome{c.Err, 0, 0});
    return;
  }
  // Nothing was stored: each row on its own, so that each gets its own answer.
  for (Pending& p : batch) writeOne(p);
}

}  // namespace notice::notices
