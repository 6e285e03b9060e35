// The writer of new notices: the rows of notices posted at about the same time go to the table
// together, in one transaction with one commit, so that the database parses, logs and flushes
// once for many. Each row is answered on its own, only once its fate is known.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include "base/status.h"
#include "mysql/fwd.h"
#include "notice/model/model.h"
#include "notice/notices/recipient_data.h"

namespace mysql {
struct Outcome;
class Tx;
}  // namespace mysql

namespace notice::notices {

class Writer {
 public:
  // The most rows written together.
  static constexpr size_t kMaxRows = 64;
  // The most recipients' data rows in one statement.
  static constexpr size_t kDataRows = 1000;

  // What became of a row: the insert's outcome (on success one row, with the row's own id).
  using Done = std::function<void(const mysql::Outcome&)>;

  // db must outlive the writer; no statement it writes is longer than maxStatement bytes (a
  // batch takes as many rows as fit).
  Writer(mysql::DB& db, size_t maxStatement) : db_(db), maxStatement_(maxStatement) {}
  ~Writer() { Stop(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Hands row over to be written with the others waiting; done is called once, on the
  // writer's thread, when it is committed or has failed. A batch that fails is written again
  // row by row, so that a bad row fails alone; one that loses a race with another transaction
  // is tried again first. When the connection is lost during the commit, so that it may have
  // been carried out, every row of the batch gets that error (as a single insert would).
  // where is the caller's place, for the database layer's report of the row's own statement.
  void Add(model::Message row, Done done,
           std::source_location where = std::source_location::current()) {
    Add(std::move(row), {}, {}, {}, std::move(done), where);
  }
  // The same, with what the notice's caller gave (a row of message_caller, written in the same
  // transaction as the notice's when it is not empty), the chunks of its recipients (rows of
  // message_recipient, for a list too long for the row, see recipients.h) and its recipients'
  // own data (rows of message_recipient_data, see recipient_data.h): a row with chunks or data
  // is written on its own, in one transaction with them.
  void Add(model::Message row, model::Caller caller, std::vector<std::string> chunks,
           RecipientData data, Done done,
           std::source_location where = std::source_location::current());

  // Writes and answers the rows handed over, and ends the writer's thread. Rows added later
  // are written at once on the caller's thread.
  void Stop();

 private:
  struct Pending {
    model::Message row;
    Done done;
    std::source_location where;
    model::Caller caller{};
    std::vector<std::string> chunks{};
    RecipientData data{};
    // Whether it goes alone, in a transaction of its own with its rows beside it.
    bool Alone() const { return !chunks.empty() || !data.empty(); }
    // The bytes of its statement, about.
    size_t Bytes() const {
      return row.MsgContent.size() + row.Target.size() + caller.Metadata.size() + 256;
    }
  };
  void run();
  void write(std::vector<Pending>& batch);
  // One row on its own, as a single insert (with its caller's row and its chunks, in one
  // transaction); seen, when given, learns its outcome first.
  void writeOne(Pending& p, const std::function<void(const mysql::Outcome&)>& seen = {});
  // The chunks of the notice id, in statements of as many as fit.
  base::Status insertChunks(mysql::Tx& tx, int64_t id, const std::vector<std::string>& chunks,
                            std::source_location where);
  // The recipients' data of the notice id, in statements of as many rows as fit (at most
  // kDataRows).
  base::Status insertData(mysql::Tx& tx, int64_t id, const RecipientData& data,
                          std::source_location where);
  // Answers the rows of a batch whose commit's fate is unknown (err): each by whether its row
  // is there.
  void settle(std::vector<Pending>& batch, const std::vector<model::Message>& rows,
              const base::Status& err);

  mysql::DB& db_;
  const size_t maxStatement_;
  std::mutex mu_;
  std::condition_variable added_;
  std::vector<Pending> queue_;
  bool stopped_ = false;
  std::thread thread_;  // started with the first row
};

}  // namespace notice::notices
