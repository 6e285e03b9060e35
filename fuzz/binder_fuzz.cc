// JSON binding: arbitrary bodies into both request records. A failure always has a text, and
// binding the same body twice gives the same result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apiserver/model/http/http.h"
#include "platform/format/format.h"
#include "platform/json/binder.h"

namespace {

template <class R>
void bind(std::string_view body) {
  R first, second;
  platform::Status a = platform::json::Bind(body, first);
  platform::Status b = platform::json::Bind(body, second);
  if (!a.ok() && a.message().empty()) std::abort();
  if (a.ok() != b.ok() || a.message() != b.message()) std::abort();
  if (a.ok() &&
      platform::format::Sprintf("%#v", first) != platform::format::Sprintf("%#v", second)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  bind<apiserver::model::http::MessageReq>(body);
  bind<apiserver::model::http::MessageTypeReq>(body);
  return 0;
}
