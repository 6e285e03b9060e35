// The client's proxy comes from the environment, read when the client is made: this test has
// its own process so that the environment it sets touches no other test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/log/log.h"
#include "support/fakes.h"
#include "web/client.h"

namespace {

TEST(HttpProxy, FromTheEnvironmentExceptForLoopback) {
  support::FakePlatform proxy;  // records what a forward proxy would receive
  support::FakePlatform direct;
  setenv("HTTP_PROXY", proxy.URL().c_str(), 1);
  setenv("NO_PROXY", "", 1);
  unsetenv("no_proxy");
  base::log::Logger quiet;
  web::Client client(quiet);

  // Hosts that are never resolved here (a name starting with "127." is no loopback address):
  // only the proxy sees the request.
  for (std::string host : {"notice-proxy-test.invalid", "127.notice-proxy-test.invalid"}) {
    proxy.Reset();
    const std::string url = "http://" + host + "/cgi-bin/showqrcode?ticket=t";
    auto r = client.Do({"GET", url, {}, {}});
    ASSERT_TRUE(r.ok()) << r.status().message();
    auto got = proxy.Requests();
    ASSERT_EQ(got.size(), 1u) << host;
    EXPECT_EQ(got[0].target, url);
    EXPECT_EQ(got[0].Header("Host"), host);
  }

  // Loopback addresses are reached directly.
  proxy.Reset();
  auto d = client.Do({"GET", direct.URL() + "/cgi-bin/token", {}, {}});
  ASSERT_TRUE(d.ok()) << d.status().message();
  EXPECT_EQ(direct.Requests().size(), 1u);
  EXPECT_TRUE(proxy.Requests().empty());
}

}  // namespace
