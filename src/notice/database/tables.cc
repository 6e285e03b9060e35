#include "notice/database/tables.h"

#include <string>

#include "base/log/log.h"
#include "mysql/mysql.h"

namespace notice::database {

namespace {

// Adds the indexes of t that its table lacks.
base::Status ensureIndexes(mysql::DB& db, const Table& t, base::log::Logger& log) {
  for (const Index& i : t.indexes) {
    mysql::Rows rows;
    mysql::Outcome found = db.Query(rows,
                                    "SELECT COUNT(*) FROM information_schema.statistics "
                                    "WHERE table_schema = DATABASE() AND table_name = ? AND "
                                    "index_name = ?",
                                    {std::string(t.name), std::string(i.name)});
    if (!found.Err.ok()) {
      return base::UnavailableError("cannot look up the indexes of the table " +
                                    std::string(t.name) + ": " + found.Err.message());
    }
    if (!rows.Data.empty() && rows.Data[0][0] && *rows.Data[0][0] != "0") continue;
    mysql::Outcome added = db.Exec(i.add);
    // 1061: another instance starting at the same time added it first.
    if (!added.Err.ok() && !added.Err.message().starts_with("Error 1061 ")) {
      // Without it the service works all the same, only reading the ledger slower: said, and
      // the start goes on (an account without the right to alter tables starts as before).
      log.Errorf(
          "cannot add the missing index %s to the table %s: %v; the ledger is read slower "
          "without it (the console's pages); add it as the database's owner with:\n%s;",
          i.name, t.name, added.Err, i.add);
      continue;
    }
    log.Errorf("added the missing index %s to the table %s", i.name, t.name);
  }
  return {};
}

}  // namespace

base::Status EnsureTables(mysql::DB& db, std::span<const Table> tables, base::log::Logger& log) {
  for (const Table& t : tables) {
    // Looked up first, so that a database account without the CREATE right starts when the
    // table was made for it.
    mysql::Rows rows;
    mysql::Outcome found = db.Query(rows,
                                    "SELECT COUNT(*) FROM information_schema.tables "
                                    "WHERE table_schema = DATABASE() AND table_name = ?",
                                    {std::string(t.name)});
    if (!found.Err.ok()) {
      return base::UnavailableError("cannot look up the table " + std::string(t.name) + ": " +
                                    found.Err.message());
    }
    if (!rows.Data.empty() && rows.Data[0][0] && *rows.Data[0][0] != "0") {
      if (base::Status err = ensureIndexes(db, t, log); !err.ok()) return err;
      continue;
    }
    mysql::Outcome created = db.Exec(t.create);
    if (!created.Err.ok()) {
      return base::UnavailableError(
          "cannot create the missing table " + std::string(t.name) + ": " + created.Err.message() +
          "\nCreate it as the database's owner with:\n" + std::string(t.create) + ";");
    }
    log.Errorf("created the missing table %s", t.name);
  }
  return {};
}

}  // namespace notice::database
