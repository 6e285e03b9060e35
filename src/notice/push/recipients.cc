#include "notice/push/recipients.h"

#include "notice/notices/recipients.h"

namespace notice::push {

base::StatusOr<bool> ReadRecipients(
    Store& store, model::Message& m, bool withTarget,
    const std::function<void(int64_t position, std::string&& openid)>& each) {
  if (!withTarget) {
    base::StatusOr<std::string> target = store.Target(m.ID);
    if (!target.ok()) return target.status();
    m.Target = std::move(*target);
  }
  int64_t position = 0;
  auto next = [&](std::string&& openid) { each(position++, std::move(openid)); };
  std::optional<notices::Chunked> chunked = notices::ChunkedOf(m.Target);
  if (!chunked) return notices::ForEachRecipient(m.Target, next);
  for (int64_t c = 0; c < chunked->chunks; ++c) {
    base::StatusOr<std::optional<std::string>> chunk = store.RecipientChunk(m.ID, c);
    if (!chunk.ok()) return chunk.status();
    if (!*chunk) break;  // a list cut short where its rows end
    notices::ForEachRecipient(**chunk, next);
  }
  return true;
}

}  // namespace notice::push
