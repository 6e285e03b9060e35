// The list of a notice to an audience (table message_audience): the followers of the audience
// as the mirror held them when the notice's first run took them, one row per recipient in
// OpenID order, keyed by the notice and the recipient's place in the list. Taken in statements
// of kRowsPerStatement followers each (INSERT ... SELECT of the next range), under the run's
// hold on the notice; a run that ends midway leaves what it took, and the next one goes on
// from the last OpenID taken. Once whole, the notice's target carries the list's size (see
// notices/audience.h), and the list does not change again: every cycle, resumed run and
// ledger position refers to it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "mysql/fwd.h"
#include "notice/notices/audience.h"

namespace notice::followers {

// One recipient of the list.
struct Member {
  int64_t position = 0;
  std::string openid;
};

class AudienceLists {
 public:
  static constexpr int64_t kRowsPerStatement = 10000;

  // db must outlive the lists.
  explicit AudienceLists(mysql::DB& db) : db_(db) {}

  // The list of the notice messageID to a, taken whole (the rest of it, when an earlier run
  // took a part), then recorded in the notice's target; its size. A list taken already is
  // only counted.
  base::StatusOr<int64_t> Take(int64_t messageID, const notices::Audience& a);
  // Up to limit recipients of the list after the position after (-1: from the first), in
  // position order.
  base::StatusOr<std::vector<Member>> Members(int64_t messageID, int64_t after, int64_t limit);

 private:
  mysql::DB& db_;
};

}  // namespace notice::followers
