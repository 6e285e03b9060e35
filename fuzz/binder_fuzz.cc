// JSON binding: arbitrary bodies into both request records, and a notice's with its extras. A
// failure always has a text, binding the same body twice gives the same result, and the extras
// change nothing of the record nor of the failure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/format/format.h"
#include "base/json/binder.h"
#include "notice/model/api.h"

namespace {

template <class R>
void bind(std::string_view body) {
  R first, second;
  base::Status a = base::json::Bind(body, first);
  base::Status b = base::json::Bind(body, second);
  if (!a.ok() && a.message().empty()) std::abort();
  if (a.ok() != b.ok() || a.message() != b.message()) std::abort();
  if (a.ok() && base::format::Sprintf("%#v", first) != base::format::Sprintf("%#v", second)) {
    std::abort();
  }
}

// With extras: the record and the failure as without, and a Raw value that is a piece of the
// body.
void bindWithExtras(std::string_view body) {
  notice::model::MessageReq plain, with;
  notice::model::MessageExtras extras;
  base::Status a = base::json::Bind(body, plain);
  base::Status b = base::json::Bind(body, with, extras);
  if (a.ok() != b.ok() || a.message() != b.message()) std::abort();
  if (a.ok() && base::format::Sprintf("%#v", plain) != base::format::Sprintf("%#v", with)) {
    std::abort();
  }
  if (body.find(extras.Metadata.text) == std::string_view::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  bind<notice::model::MessageReq>(body);
  bind<notice::model::MessageTypeReq>(body);
  bindWithExtras(body);
  return 0;
}
