// The service's parts as main wires them, in one process: the scheduler with the push jobs and
// the HTTP server, built, serving, stopped and destroyed, twice over (the sanitized build
// checks that nothing is used after it is gone).
#include "notice/server/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/cron/scheduler.h"
#include "notice/push/register.h"
#include "support/capture.h"
#include "support/http_client.h"
#include "support/service.h"
#include "support/testdb.h"

namespace notice::server {
namespace {

TEST(Server, ServesUntilShutdownAndIsTornDownWithTheScheduler) {
  support::ResetTables();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    support::Capture quiet;  // the log and the database layer write to standard output
    support::ServiceParts parts;
    auto stores = parts.Open(support::DSN());
    base::cron::Scheduler scheduler;
    ASSERT_TRUE(push::RegisterJobs(scheduler, stores->push, *stores->db).ok());

    config::Config conf;
    conf.Listen = "127.0.0.1:0";
    auto server = std::make_unique<Server>(stores->ServerParts(), conf);
    ASSERT_TRUE(server->Listen().ok());
    base::Status served = base::InternalError("still serving");
    std::thread serving([&] { served = server->Serve(); });

    support::HttpAnswer a = support::Roundtrip(server->Port(), "GET", "/notice/msgtype");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"success":true,"code":200,"message":"ok","data":null})");

    server->Shutdown();
    serving.join();
    EXPECT_TRUE(served.ok()) << served.message();
    scheduler.Stop();
    server.reset();
  }
}

}  // namespace
}  // namespace notice::server
