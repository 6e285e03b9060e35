/*
 * Tests how an access token is kept in memory and shared between processes through a file in the
 * temporary directory. Most tests imitate a second process by creating another TokenCache on the
 * same directory, which has nothing in memory and must read the file. Others plant a file or a
 * symbolic link at the cache's path and check what Get accepts and what Put replaces. One test
 * runs a renewal and a Drop of AccessToken in two threads to fix their order.
 */
#include "wx/token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using wx::TokenCache;
using namespace std::chrono_literals;

// Gives each test its own directory, so cache files do not carry over. dir is built from tmp and
// must stay declared after it.
class TokenCacheFile : public ::testing::Test {
 protected:
  std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  void Write(const std::string& path, const std::string& text, fs::perms perms) {
    std::ofstream(path) << text;
    // Sets the mode explicitly, because the one a new file gets depends on the umask.
    fs::permissions(path, perms);
  }

  support::TempDir tmp{"token"};
  const std::string dir = tmp.Path();
};

TEST_F(TokenCacheFile, SharedThroughAPrivateFile) {
  TokenCache a("wxA", dir);
  EXPECT_EQ(a.Get(), "");
  a.Put("T1", 7200s);
  EXPECT_EQ(a.Get(), "T1");
  EXPECT_EQ(a.Path(), dir + "/wx-access-token-wxA.json");
  struct stat st {};
  // lstat does not follow links, so S_ISREG below also rules out a symbolic link at the path.
  ASSERT_EQ(lstat(a.Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600);

  EXPECT_EQ(TokenCache("wxA", dir).Get(), "T1");  // a new cache, as in another process
  EXPECT_EQ(TokenCache("wxB", dir).Get(), "");    // per AppID

  EXPECT_FALSE(a.Drop("T0"));  // an older token: the newer one stays
  EXPECT_EQ(a.Get(), "T1");
  EXPECT_TRUE(fs::exists(a.Path()));
  EXPECT_TRUE(a.Drop("T1"));
  EXPECT_EQ(a.Get(), "");
  EXPECT_FALSE(fs::exists(a.Path()));

  // Another process renewed meanwhile: its file stays when this one drops its old token.
  a.Put("T2", 7200s);
  TokenCache("wxA", dir).Put("T3", 7200s);
  // True because T2 was the token held in memory, though the file now has T3 and is left alone.
  // The next Get finds memory empty and picks up T3 from the file.
  EXPECT_TRUE(a.Drop("T2"));
  EXPECT_EQ(a.Get(), "T3");
}

TEST_F(TokenCacheFile, ExpiredEntryIsRemovedOnRead) {
  // A lifetime of 0 seconds has run out by the time the entry is read, so no sleep is needed.
  TokenCache("wxA", dir).Put("T1", 0s);
  TokenCache a("wxA", dir);
  ASSERT_TRUE(fs::exists(a.Path()));
  EXPECT_EQ(a.Get(), "");
  EXPECT_FALSE(fs::exists(a.Path()));
}

TEST_F(TokenCacheFile, UntrustedFilesAreIgnored) {
  const auto rw = fs::perms::owner_read | fs::perms::owner_write;
  const std::string entry = R"({"access_token":"PLANTED","expires_at":99999999999})";
  // Nothing is Put into this cache, so whatever Get returns below can only come from the planted
  // file.
  TokenCache a("wxA", dir);
  struct Case {
    std::string name, text;
    fs::perms perms;
  } cases[] = {
      {"readable by others", entry, rw | fs::perms::others_read},
      {"writable by the group", entry, rw | fs::perms::group_write},
      {"not JSON", "garbage", rw},
      {"no expiry", R"({"access_token":"PLANTED"})", rw},
  };
  for (const auto& c : cases) {
    Write(a.Path(), c.text, c.perms);
    EXPECT_EQ(a.Get(), "") << c.name;
  }
  // The same entry in a private file is trusted: the cases above differ in that alone.
  Write(a.Path(), entry, rw);
  EXPECT_EQ(a.Get(), "PLANTED");
}

TEST_F(TokenCacheFile, LinksAreNeverFollowed) {
  TokenCache a("wxA", dir);
  const std::string victim = dir + "/victim";
  Write(victim, R"({"access_token":"VICTIM","expires_at":99999999999})",
        fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(victim, a.Path());
  EXPECT_EQ(a.Get(), "");  // not read through the link

  a.Put("T1", 7200s);  // replaces the link itself
  EXPECT_FALSE(fs::is_symlink(a.Path()));
  EXPECT_EQ(TokenCache("wxA", dir).Get(), "T1");
  // The link's target still has its old content, so Put did not write through the link.
  EXPECT_NE(Read(victim).find("VICTIM"), std::string::npos);
}

TEST_F(TokenCacheFile, AppIDCannotLeaveTheDirectory) {
  TokenCache a("../wx/A", dir);
  // Dots and slashes are percent-encoded, which turns "../wx/A" into part of a single file name.
  EXPECT_EQ(a.Path(), dir + "/wx-access-token-%2E%2E%2Fwx%2FA.json");
  a.Put("T1", 7200s);
  EXPECT_EQ(TokenCache("../wx/A", dir).Get(), "T1");
}

// A token dropped while a renewal is under way is dropped after it, so that the removal can
// never take the renewal's new token from the file with it.
TEST_F(TokenCacheFile, DropWaitsForARenewalInProgress) {
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, answer = false;
  // Stands in for the HTTP request: it signals that the renewal has started, then blocks until the
  // test allows the answer. That keeps the renewal open for as long as the test needs.
  auto get = [&](const std::string&) -> base::StatusOr<wx::HttpAnswer> {
    std::unique_lock lock(mu);
    asked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return answer; });
    return wx::HttpAnswer{200, "200 OK", R"({"access_token":"T1","expires_in":7200})"};
  };
  std::string saved = wx::TempDir();
  // TMPDIR points to the test directory only while token is constructed, and is put back before
  // the threads start, since setenv is not safe alongside threads reading the environment.
  setenv("TMPDIR", dir.c_str(), 1);
  wx::AccessToken token("http://127.0.0.1:9", "wxA", "secret", get);
  setenv("TMPDIR", saved.c_str(), 1);

  std::thread renewal([&] { EXPECT_EQ(*token.Get(), "T1"); });
  {
    std::unique_lock lock(mu);
    // Ensures the renewal is inside the request before Drop starts; the time limit turns a hang
    // into a failure.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return asked; }));
  }
  std::atomic<bool> dropped = false;
  std::thread drop([&] {
    token.Drop("T0");
    dropped = true;
  });
  // Gives a Drop that does not wait enough time to finish and set the flag.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(dropped) << "Drop did not wait for the renewal";
  {
    std::lock_guard lock(mu);
    // Changed under the mutex, so the waiting request cannot miss it between testing the condition
    // and going to sleep.
    answer = true;
    cv.notify_all();
  }
  renewal.join();
  drop.join();
  // The Drop named T0, so the renewal's T1 must still be in the file after both threads have
  // ended.
  EXPECT_EQ(TokenCache("wxA", dir).Get(), "T1");
}

TEST_F(TokenCacheFile, UnwritableDirectoryKeepsTheTokenInMemory) {
  // The subdirectory does not exist, so the token cannot be saved there; Put must still keep it
  // for this object.
  TokenCache a("wxA", dir + "/missing");
  a.Put("T1", 7200s);
  EXPECT_EQ(a.Get(), "T1");
}

}  // namespace
