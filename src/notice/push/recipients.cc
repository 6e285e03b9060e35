/*
 * Gives a notice's recipients from one of three forms: the target's own array, chunks in rows of
 * their own, or an audience's list. ReadList comes first, as it settles the form and fills the
 * target and chunks that ForEachRecipient walks. For an audience it gives only the count, and
 * ForEachMember then pages through the members.
 */
#include "notice/push/recipients.h"

#include "notice/notices/audience.h"
#include "notice/notices/recipients.h"

namespace notice::push {

namespace {

// Recipients of an audience's list read at a time.
constexpr int64_t kMembersRead = 10000;

}  // namespace

base::StatusOr<StoredList> ReadList(Store& store, model::Message& m, bool withTarget,
                                    bool audiences) {
  if (!withTarget) {
    base::StatusOr<std::string> target = store.Target(m.ID);
    if (!target.ok()) return target.status();
    m.Target = std::move(*target);
  }
  StoredList out;
  if (audiences) {
    if (std::optional<notices::AudienceTarget> a = notices::AudienceOf(m.Target)) {
      if (!a->recipients) {
        base::StatusOr<int64_t> taken = store.TakeAudience(m.ID, a->audience);
        if (!taken.ok()) return taken.status();
        // The count also goes into m.Target, so that the message in memory names the list as
        // taken.
        a->recipients = *taken;
        m.Target = notices::TargetOf(a->audience, *taken);
      }
      out.audience = *a->recipients;
      return out;
    }
  }
  std::optional<notices::Chunked> chunked = notices::ChunkedOf(m.Target);
  // No chunks: ForEachRecipient then reads m.Target itself.
  if (!chunked) return out;
  for (int64_t c = 0; c < chunked->chunks; ++c) {
    base::StatusOr<std::optional<std::string>> chunk = store.RecipientChunk(m.ID, c);
    if (!chunk.ok()) return chunk.status();
    if (!*chunk) break;  // a list cut short where its rows end
    out.chunks.push_back(std::move(**chunk));
  }
  return out;
}

base::Status ForEachMember(
    Store& store, int64_t messageID,
    const std::function<bool(int64_t position, std::string&& openid)>& each) {
  for (int64_t after = -1;;) {
    base::StatusOr<std::vector<followers::Member>> part =
        store.AudienceMembers(messageID, after, kMembersRead);
    if (!part.ok()) return part.status();
    for (followers::Member& m : *part) {
      // Stopping early gives an OK status, the same as reaching the end.
      if (!each(m.position, std::move(m.openid))) return {};
    }
    // A short part is the last one. A list of exactly 20000 takes a third, empty read, and
    // returning here keeps back() off an empty part.
    if (static_cast<int64_t>(part->size()) < kMembersRead) return {};
    after = part->back().position;
  }
}

bool ForEachRecipient(const model::Message& m, const StoredList& list,
                      const std::function<void(int64_t position, std::string&& openid)>& each) {
  int64_t position = 0;
  // One counter runs across the chunks: chunks of 3 and 2 recipients give positions 0 to 4.
  auto next = [&](std::string&& openid) { each(position++, std::move(openid)); };
  if (list.chunks.empty()) return notices::ForEachRecipient(m.Target, next);
  for (const std::string& chunk : list.chunks) notices::ForEachRecipient(chunk, next);
  return true;
}

}  // namespace notice::push
