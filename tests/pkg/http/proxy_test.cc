// The shared client's proxy comes from the environment, read once on first use: this test has
// its own process so that it sets the environment before any call.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "pkg/http/client.h"
#include "support/fakes.h"

namespace {

TEST(HttpProxy, FromTheEnvironmentExceptForLoopback) {
  support::FakePlatform proxy;  // records what a forward proxy would receive
  support::FakePlatform direct;
  setenv("HTTP_PROXY", proxy.URL().c_str(), 1);
  setenv("NO_PROXY", "", 1);
  unsetenv("no_proxy");

  // Hosts that are never resolved here (a name starting with "127." is no loopback address):
  // only the proxy sees the request.
  for (std::string host : {"notice-proxy-test.invalid", "127.notice-proxy-test.invalid"}) {
    proxy.Reset();
    const std::string url = "http://" + host + "/cgi-bin/showqrcode?ticket=t";
    auto r = pkg::http::Do({"GET", url, {}, {}});
    ASSERT_FALSE(r.err) << r.err.Text();
    auto got = proxy.Requests();
    ASSERT_EQ(got.size(), 1u) << host;
    EXPECT_EQ(got[0].target, url);
    EXPECT_EQ(got[0].Header("Host"), host);
  }

  // Loopback addresses are reached directly.
  proxy.Reset();
  auto d = pkg::http::Do({"GET", direct.URL() + "/cgi-bin/token", {}, {}});
  ASSERT_FALSE(d.err) << d.err.Text();
  EXPECT_EQ(direct.Requests().size(), 1u);
  EXPECT_TRUE(proxy.Requests().empty());
}

}  // namespace
