// The mirror of the account's followers ([followers]): table follower, one row per OpenID the
// service has met (followed or left, since when, when a sync or a subscribe last saw it
// follow), and follower_tag, the followers of each tracked tag. The subscribe callbacks keep it
// current as they come; the sync (sync.h) brings it in line with the platform's list; a send
// answered 43004 marks its recipient left. Shared by every instance on the database.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "base/time.h"
#include "mysql/fwd.h"
#include "notice/notices/audience.h"

namespace notice::followers {

// The followers the mirror holds, by state.
struct Counts {
  int64_t followed = 0;
  int64_t left = 0;
};

class Mirror {
 public:
  // Rows a statement writes or changes at most: a sync of a million followers is many small
  // statements, none near the server's packet or a cluster's write-set limits.
  static constexpr size_t kRowsPerStatement = 1000;

  // db must outlive the mirror.
  explicit Mirror(mysql::DB& db) : db_(db) {}

  // A subscribe callback: openid follows since at (the event's time), seen now. An unsubscribe
  // callback: openid left at.
  base::Status Followed(std::string_view openid, const base::Time& at);
  base::Status Unfollowed(std::string_view openid, const base::Time& at);
  // Sends answered 43004 (the recipient does not follow the account): each left now.
  base::Status Left(const std::vector<std::string>& openids);
  // Of openids, those the mirror holds as left (one statement per kRowsPerStatement).
  base::StatusOr<std::set<std::string>> WhoLeft(const std::vector<std::string>& openids);

  // A page of the platform's follower list read by the sync that began at sync: each follows
  // (since sync, when the mirror did not hold it so), seen at sync.
  base::Status Seen(const std::vector<std::string>& openids, const base::Time& sync);
  // At the end of a complete sync that began at sync: the followers not seen since are left,
  // changed kRowsPerStatement at a time; how many.
  base::StatusOr<int64_t> LeftUnseen(const base::Time& sync);
  // A page of the tag's followers read by that sync; and, at the end of the tag's complete
  // listing, the tag dropped from those it did not list.
  base::Status SeenUnderTag(int64_t tag, const std::vector<std::string>& openids,
                            const base::Time& sync);
  base::Status DropUnseenUnderTag(int64_t tag, const base::Time& sync);

  base::StatusOr<Counts> Count();
  // The followers of a that follow now.
  base::StatusOr<int64_t> Size(const notices::Audience& a);
  // The tags tracked, and their followers who follow now, in tag order.
  base::StatusOr<std::vector<std::pair<int64_t, int64_t>>> Tags();

 private:
  mysql::DB& db_;
};

}  // namespace notice::followers
