// The shared client's proxy comes from the environment, read once on first use: this test has
// its own process so that it sets the environment before any call.
#include <gtest/gtest.h>

#include <cstdlib>

#include "pkg/http/client.h"
#include "support/fakes.h"

namespace {

TEST(HttpProxy, FromTheEnvironmentExceptForLoopback) {
  support::FakePlatform proxy;  // records what a forward proxy would receive
  support::FakePlatform direct;
  setenv("HTTP_PROXY", proxy.URL().c_str(), 1);
  setenv("NO_PROXY", "", 1);
  unsetenv("no_proxy");

  // A host that is never resolved here: only the proxy sees the request.
  auto r = pkg::http::Do(
      {"GET", "http://notice-proxy-test.invalid/cgi-bin/showqrcode?ticket=t", {}, {}});
  ASSERT_FALSE(r.err) << r.err.Text();
  auto got = proxy.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "http://notice-proxy-test.invalid/cgi-bin/showqrcode?ticket=t");
  EXPECT_EQ(got[0].Header("Host"), "notice-proxy-test.invalid");

  // Loopback addresses are reached directly.
  proxy.Reset();
  auto d = pkg::http::Do({"GET", direct.URL() + "/cgi-bin/token", {}, {}});
  ASSERT_FALSE(d.err) << d.err.Text();
  EXPECT_EQ(direct.Requests().size(), 1u);
  EXPECT_TRUE(proxy.Requests().empty());
}

}  // namespace
