#include "notice/notices/writer.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "mysql/mysql.h"

namespace notice::notices {
namespace {

// Tries of a batch that loses a race with another transaction, in all.
constexpr int kBatchTries = 3;

mysql::Value nullIfEmpty(const std::string& s) {
  if (s.empty()) return nullptr;
  return s;
}

// The message_caller rows of the batch's notices that have one, once their rows have ids; in
// the notices' transaction.
mysql::Outcome insertCallers(mysql::Tx& tx, const std::vector<model::Message>& rows,
                             const std::vector<const model::Caller*>& callers) {
  std::string sql = "INSERT INTO message_caller (message_id, api_key, metadata) VALUES ";
  std::vector<mysql::Value> args;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (callers[i]->Empty()) continue;
    sql += args.empty() ? "(?,?,?)" : ",(?,?,?)";
    args.insert(args.end(),
                {rows[i].ID, nullIfEmpty(callers[i]->APIKey), nullIfEmpty(callers[i]->Metadata)});
  }
  if (args.empty()) return {};
  return tx.Exec(sql, args);
}

}  // namespace

void Writer::Add(model::Message row, model::Caller caller, std::vector<std::string> chunks,
                 RecipientData data, Done done, std::source_location where) {
  std::unique_lock lock(mu_);
  if (stopped_) {
    lock.unlock();
    Pending p{std::move(row),    std::move(done),   where,
              std::move(caller), std::move(chunks), std::move(data)};
    return writeOne(p);
  }
  // One thread: the rows that come while a batch is written make the next batch. (More
  // threads wrote smaller batches, for more of the database's time and no more notices.)
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  queue_.push_back({std::move(row), std::move(done), where, std::move(caller), std::move(chunks),
                    std::move(data)});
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
      // What came while the last batch was written goes together, as far as one statement
      // takes it; a row with chunks or data goes alone.
      size_t n = 1, bytes = queue_.front().Bytes();
      if (!queue_.front().Alone()) {
        while (n < std::min(queue_.size(), kMaxRows) && !queue_[n].Alone() &&
               bytes + queue_[n].Bytes() <= maxStatement_) {
          bytes += queue_[n++].Bytes();
        }
      }
      batch.assign(std::make_move_iterator(queue_.begin()),
                   std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(n)));
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    write(batch);
    batch.clear();
  }
}

void Writer::writeOne(Pending& p, const std::function<void(const mysql::Outcome&)>& seen) {
  // Repeated only when it lost a race, which means nothing was stored.
  mysql::Outcome o = mysql::RepeatOnLostRace([&] {
    model::Message row = p.row;
    if (p.caller.Empty() && !p.Alone()) return db_.Create(row, p.where);
    // With its caller's row, its chunks and its data, in one transaction: all or nothing.
    mysql::Outcome created;
    mysql::Committed c = db_.Transact(
        [&](mysql::Tx& tx) {
          created = tx.Create(row, p.where);
          if (!created.Err.ok()) return created.Err;
          if (base::Status err = insertCallers(tx, {row}, {&p.caller}).Err; !err.ok()) return err;
          if (base::Status err = insertChunks(tx, row.ID, p.chunks, p.where); !err.ok()) {
            return err;
          }
          return insertData(tx, row.ID, p.data, p.where);
        },
        p.where);
    if (!c.Err.ok()) return mysql::Outcome{c.Err, 0, 0};
    return created;
  });
  if (seen) seen(o);
  p.done(o);
}

base::Status Writer::insertChunks(mysql::Tx& tx, int64_t id, const std::vector<std::string>& chunks,
                                  std::source_location where) {
  for (size_t from = 0; from < chunks.size();) {
    std::string sql = "INSERT INTO message_recipient (message_id, chunk, openids) VALUES ";
    std::vector<mysql::Value> args;
    size_t bytes = 0, to = from;
    while (to < chunks.size() && (to == from || bytes + chunks[to].size() <= maxStatement_)) {
      sql += to == from ? "(?,?,?)" : ",(?,?,?)";
      args.insert(args.end(), {id, static_cast<int64_t>(to), chunks[to]});
      bytes += chunks[to].size() + 32;
      ++to;
    }
    if (base::Status err = tx.Exec(sql, args, where).Err; !err.ok()) return err;
    from = to;
  }
  return {};
}

base::Status Writer::insertData(mysql::Tx& tx, int64_t id, const RecipientData& data,
                                std::source_location where) {
  for (size_t from = 0; from < data.size();) {
    std::string sql = "INSERT INTO message_recipient_data (message_id, `position`, data) VALUES ";
    std::vector<mysql::Value> args;
    size_t bytes = sql.size(), to = from;
    while (to < data.size() && to - from < kDataRows &&
           (to == from || bytes + data.data[to].size() + 64 <= maxStatement_)) {
      sql += to == from ? "(?,?,?)" : ",(?,?,?)";
      args.insert(args.end(), {id, data.positions[to], std::string(data.data[to])});
      bytes += data.data[to].size() + 64;
      ++to;
    }
    if (base::Status err = tx.Exec(sql, args, where).Err; !err.ok()) return err;
    from = to;
  }
  return {};
}

void Writer::write(std::vector<Pending>& batch) {
  if (batch.size() == 1) return writeOne(batch.front());
  std::vector<model::Message> rows;
  mysql::Committed c;
  for (int i = 0; i < kBatchTries; ++i) {
    rows.clear();
    std::vector<const model::Caller*> callers;
    for (const Pending& p : batch) {
      rows.push_back(p.row);
      callers.push_back(&p.caller);
    }
    c = db_.Transact([&](mysql::Tx& tx) {
      if (base::Status err = tx.CreateAll(rows).Err; !err.ok()) return err;
      return insertCallers(tx, rows, callers).Err;
    });
    if (!mysql::IsLostRace(c.Err)) break;
  }
  if (c.Err.ok()) {
    for (size_t i = 0; i < batch.size(); ++i) batch[i].done(mysql::Outcome{{}, 1, rows[i].ID});
    return;
  }
  if (c.Unknown) return settle(batch, rows, c.Err);
  // Nothing was stored: each row on its own, so that each gets its own answer. When the
  // database cannot be reached at all, the rows after the first that meets it get its error
  // without a try each.
  base::Status unreachable;
  for (Pending& p : batch) {
    if (!unreachable.ok()) {
      p.done(mysql::Outcome{unreachable, 0, 0});
      continue;
    }
    writeOne(p, [&](const mysql::Outcome& o) {
      if (o.Err.code() == base::StatusCode::kUnavailable) unreachable = o.Err;
    });
  }
}

void Writer::settle(std::vector<Pending>& batch, const std::vector<model::Message>& rows,
                    const base::Status& err) {
  // The connection was lost during the commit, which may have been carried out: the rows'
  // ids are known, and a row that is there was stored. A row that is not there gets the error
  // rather than a second try (the commit may still be finishing), as a single insert would.
  std::string sql = "SELECT id FROM message WHERE id IN (";
  std::vector<mysql::Value> ids;
  for (const model::Message& r : rows) {
    sql += ids.empty() ? "?" : ",?";
    ids.emplace_back(r.ID);
  }
  sql += ")";
  mysql::Rows found;
  std::set<int64_t> stored;
  if (db_.Query(found, sql, ids).Err.ok()) {
    for (const auto& row : found.Data) {
      if (!row.empty() && row[0]) stored.insert(std::stoll(*row[0]));
    }
  }
  for (size_t i = 0; i < batch.size(); ++i) {
    if (stored.contains(rows[i].ID)) {
      batch[i].done(mysql::Outcome{{}, 1, rows[i].ID});
    } else {
      batch[i].done(mysql::Outcome{err, 0, 0});
    }
  }
}

}  // namespace notice::notices
