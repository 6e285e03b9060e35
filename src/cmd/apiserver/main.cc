// The service's entry point: start-up in its fixed order, then serving. A failed step writes
// its error to standard error and ends the process with exit status 2.
#include <cstdlib>

#include "apiserver/config/config.h"
#include "apiserver/server/server.h"
#include "apiserver/service/service.h"
#include "middleware/notice/notice.h"
#include "pkg/log/log.h"
#include "platform/base/output.h"
#include "platform/flag/flag.h"

namespace {

// Ends the process at once: from step 5 on the scheduler's thread may be running a job, and
// static destructors run by exit() would pull its objects away under it. Nothing is buffered
// (every line is written with its own write), so nothing is lost.
[[noreturn]] void fail(const std::string& text) {
  platform::WriteAll(2, text + "\n");
  std::_Exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  using apiserver::config::Conf;

  // 1. The command line; each option is registered by the code that owns it.
  apiserver::config::RegisterFlags();
  pkg::log::RegisterFlags();
  platform::flag::Parse(argc, argv);

  // 2. The configuration file, and the settings the service cannot work without.
  apiserver::config::Init();
  if (auto err = apiserver::config::CheckRequired(Conf)) fail(err.Text());

  // 3. The log.
  pkg::log::Init(Conf.Log.get());

  // 4. The platform gateway, before anything that may call the platform.
  middleware::notice::Init(*Conf.WX);

  // 5. The service object: the database (its failure is logged first) and the push jobs.
  if (!apiserver::service::New(Conf)) {
    fail("cannot open the database named by [db] dsn: standard output has the reason");
  }

  // 6. The HTTP server; it returns only when serving fails.
  fail(apiserver::server::Init(apiserver::service::svc, Conf).Text());
}
