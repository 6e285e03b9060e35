#include "notice/push/recipients.h"

#include "notice/notices/recipients.h"

namespace notice::push {

base::StatusOr<StoredList> ReadList(Store& store, model::Message& m, bool withTarget) {
  if (!withTarget) {
    base::StatusOr<std::string> target = store.Target(m.ID);
    if (!target.ok()) return target.status();
    m.Target = std::move(*target);
  }
  StoredList out;
  std::optional<notices::Chunked> chunked = notices::ChunkedOf(m.Target);
  if (!chunked) return out;
  for (int64_t c = 0; c < chunked->chunks; ++c) {
    base::StatusOr<std::optional<std::string>> chunk = store.RecipientChunk(m.ID, c);
    if (!chunk.ok()) return chunk.status();
    if (!*chunk) break;  // a list cut short where its rows end
    out.chunks.push_back(std::move(**chunk));
  }
  return out;
}

bool ForEachRecipient(const model::Message& m, const StoredList& list,
                      const std::function<void(int64_t position, std::string&& openid)>& each) {
  int64_t position = 0;
  auto next = [&](std::string&& openid) { each(position++, std::move(openid)); };
  if (list.chunks.empty()) return notices::ForEachRecipient(m.Target, next);
  for (const std::string& chunk : list.chunks) notices::ForEachRecipient(chunk, next);
  return true;
}

}  // namespace notice::push
