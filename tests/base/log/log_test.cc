#include "base/log/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/log/file.h"
#include "base/log/stdout.h"
#include "support/clock.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using base::log::Config;
using support::LocalTime;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A temporary directory that is also the working directory while it lives.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override { fs::current_path(old_); }
  support::TempDir tmp_{"log"};
  const fs::path dir_ = tmp_.Path();
  fs::path old_;
};

// Which outputs Init builds from the log table and the options, and the threshold it sets.
TEST_F(LogTest, OutputsTable) {
  struct Case {
    const char* name;
    std::optional<Config> table;
    base::log::Options flags;
    bool stdout;
    std::string file;  // the file output's base path; empty: none
    bool info, debug;  // whether lines of these levels pass
  };
  const Case cases[] = {
      {"no table, no options", std::nullopt, {}, true, "", true, false},
      {"no table, -stdout=false", std::nullopt, {"", "", false}, false, "", true, false},
      {"no table, -file", std::nullopt, {"", "cli", true}, true, "cli", true, false},
      {"stdout true", Config{"", "", true}, {}, true, "", true, false},
      {"stdout absent (false)", Config{"", "", false}, {}, false, "", true, false},
      {"stdout false, option true", Config{"", "", false}, {"", "", true}, false, "", true, false},
      {"stdout true, option false", Config{"", "", true}, {"", "", false}, false, "", true, false},
      {"only file", Config{"", "app", false}, {}, false, "app", true, false},
      {"-file replaces file", Config{"", "app", true}, {"", "cli", true}, true, "cli", true, false},
      {"level debug", Config{"debug", "", true}, {}, true, "", true, true},
      {"level WARN", Config{"WARN", "", true}, {}, true, "", false, false},
      {"level Info is unknown: info", Config{"Info", "", true}, {}, true, "", true, false},
      {"-level replaces level",
       Config{"debug", "", true},
       {"error", "", true},
       true,
       "",
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = base::log::Init(c.table ? &*c.table : nullptr, c.flags);
    ASSERT_TRUE(log.ok()) << log.status().message();
    const auto& members = log->Outputs().Members();
    size_t i = 0;
    EXPECT_EQ(c.stdout, i < members.size() &&
                            dynamic_cast<base::log::StdoutHandler*>(members[i].get()) != nullptr);
    if (c.stdout) ++i;
    if (c.file.empty()) {
      EXPECT_EQ(members.size(), i);
    } else {
      ASSERT_EQ(members.size(), i + 1);
      auto* file = dynamic_cast<base::log::FileHandler*>(members[i].get());
      ASSERT_NE(file, nullptr);
      EXPECT_EQ(fs::path(file->FilePath()).stem(), c.file);
    }
    EXPECT_EQ(log->Enabled("info"), c.info);
    EXPECT_EQ(log->Enabled("debug"), c.debug);
    EXPECT_TRUE(log->Enabled("ERROR"));
  }
}

// Lines carry the caller's file and line; messages are formed as Error and Errorf say.
TEST_F(LogTest, LineFormatAndCaller) {
  Config table{"", "app", false};
  auto log = base::log::Init(&table, {});
  ASSERT_TRUE(log.ok()) << log.status().message();
  int line = __LINE__ + 1;
  log->Error(1, 2);
  log->Error("a", "b", 3);
  log->Errorf("100%");
  log->Errorf("id=%d name=%q", 7, "x");
  log->Errorf("two\nlines\n");
  std::string path = dynamic_cast<base::log::FileHandler&>(*log->Outputs().Members()[0]).FilePath();
  ASSERT_TRUE(log->Outputs().Close().ok());

  std::vector<std::string> got = lines(readFile(path));
  std::vector<std::string> want = {"1 2", "ab3", "100%", "id=7 name=\"x\"", "two"};
  ASSERT_EQ(got.size(), want.size() + 1);
  std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (size_t i = 0; i < want.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(got[i], m, stamp) && m.position(0) == 0) << got[i];
    EXPECT_EQ(m.suffix().str(),
              "log_test.cc:" + std::to_string(line + static_cast<int>(i)) + ": [ERROR] " + want[i]);
  }
  EXPECT_EQ(got.back(), "lines");  // the message's own line break is not doubled
}

TEST_F(LogTest, StdoutHandlerLine) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  base::log::StdoutHandler h(fds[1], [] { return LocalTime(2024, 5, 1, 9, 3, 7); });
  h.Log("ERROR", "hello", std::source_location::current());
  int line = __LINE__ - 1;
  char buf[256];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0),
            "2024/05/01 09:03:07 log_test.cc:" + std::to_string(line) + ": [ERROR] hello\n");
}

TEST_F(LogTest, FileNamingAndDirectories) {
  umask(022);
  auto now = [] { return LocalTime(2024, 5, 1, 12, 0, 0); };
  {
    auto h = base::log::NewFileHandler("app", now);
    ASSERT_TRUE(h.ok()) << h.status().message();
    EXPECT_EQ((*h)->FilePath(), "app.2024-05-01");
  }
  {
    auto h = base::log::NewFileHandler("logs/deep/notice.log", now);
    ASSERT_TRUE(h.ok()) << h.status().message();
    EXPECT_EQ((*h)->FilePath(), "logs/deep/notice.log.2024-05-01");
  }
  struct stat st {};
  ASSERT_EQ(stat("logs/deep", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat("logs/deep/notice.log.2024-05-01", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat("app.2024-05-01", &st), 0);

  // An existing file is appended to, not truncated.
  std::ofstream("keep.2024-05-01") << "old\n";
  auto h = base::log::NewFileHandler(dir_.string() + "/keep", now);
  ASSERT_TRUE(h.ok());
  (*h)->Log("ERROR", "new", std::source_location::current());
  EXPECT_EQ(lines(readFile("keep.2024-05-01")).size(), 2u);
  EXPECT_EQ(readFile("keep.2024-05-01").substr(0, 4), "old\n");
}

TEST_F(LogTest, UnusableBasePaths) {
  std::ofstream("plain") << "x";
  const std::pair<std::string, std::string> cases[] = {
      {"logs/", "invalid base path"},
      {"/", "invalid base path"},
      {"plain/app", "mkdir plain: not a directory"},
      {"plain/sub/app", "mkdir plain: not a directory"},
  };
  for (const auto& [base, err] : cases) {
    EXPECT_EQ(base::log::NewFileHandler(base).status().message(), err) << base;
    Config table{"", base, false};
    EXPECT_EQ(base::log::Init(&table, {}).status().message(), err) << base;
  }
  EXPECT_FALSE(fs::exists("logs"));
}

TEST_F(LogTest, RollsOverAtMidnight) {
  std::atomic<Clock::time_point> now = LocalTime(2024, 5, 1, 23, 59, 59);
  auto h = base::log::NewFileHandler("logs/app", [&] { return now.load(); });
  ASSERT_TRUE(h.ok());
  (*h)->Log("ERROR", "last of the day", std::source_location::current());
  now = LocalTime(2024, 5, 2, 0, 0, 1);
  (*h)->Log("ERROR", "first of the next", std::source_location::current());
  EXPECT_EQ((*h)->FilePath(), "logs/app.2024-05-02");

  auto day1 = lines(readFile("logs/app.2024-05-01"));
  auto day2 = lines(readFile("logs/app.2024-05-02"));
  ASSERT_EQ(day1.size(), 1u);
  ASSERT_EQ(day2.size(), 1u);
  EXPECT_EQ(day1[0].substr(0, 20), "2024/05/01 23:59:59 ");
  EXPECT_NE(day1[0].find("[ERROR] last of the day"), std::string::npos);
  EXPECT_EQ(day2[0].substr(0, 20), "2024/05/02 00:00:01 ");
  EXPECT_NE(day2[0].find("[ERROR] first of the next"), std::string::npos);
}

TEST_F(LogTest, TwoThreadsCrossMidnightIntoOneFile) {
  std::atomic<Clock::time_point> now = LocalTime(2024, 5, 1, 23, 59, 59);
  auto h = base::log::NewFileHandler("logs/app", [&] { return now.load(); });
  ASSERT_TRUE(h.ok());
  (*h)->Log("ERROR", "day one", std::source_location::current());
  now = LocalTime(2024, 5, 2, 0, 0, 0);

  const int perThread = 200;
  auto writer = [&](std::string name) {
    for (int i = 0; i < perThread; ++i) {
      (*h)->Log("ERROR", name + std::to_string(i), std::source_location::current());
    }
  };
  std::thread a(writer, "a"), b(writer, "b");
  a.join();
  b.join();

  EXPECT_EQ(std::distance(fs::directory_iterator("logs"), fs::directory_iterator()), 2);
  EXPECT_EQ(lines(readFile("logs/app.2024-05-01")).size(), 1u);
  auto day2 = lines(readFile("logs/app.2024-05-02"));
  ASSERT_EQ(day2.size(), 2u * perThread);
  std::regex whole(R"(2024/05/02 00:00:00 log_test\.cc:\d+: \[ERROR\] [ab]\d+)");
  int seenA = 0, seenB = 0;
  for (const auto& l : day2) {
    EXPECT_TRUE(std::regex_match(l, whole)) << l;
    (l.find("] a") != std::string::npos ? seenA : seenB)++;
  }
  EXPECT_EQ(seenA, perThread);
  EXPECT_EQ(seenB, perThread);
}

// A roll that fails loses its line; the next line tries again.
TEST_F(LogTest, FailedRollRetries) {
  std::atomic<Clock::time_point> now = LocalTime(2024, 5, 1, 12, 0, 0);
  auto h = base::log::NewFileHandler("logs/app", [&] { return now.load(); });
  ASSERT_TRUE(h.ok());
  (*h)->Log("ERROR", "one", std::source_location::current());

  fs::rename("logs", "kept");
  std::ofstream("logs") << "in the way";
  now = LocalTime(2024, 5, 2, 12, 0, 0);
  (*h)->Log("ERROR", "lost", std::source_location::current());
  EXPECT_EQ((*h)->FilePath(), "");

  fs::remove("logs");
  (*h)->Log("ERROR", "two", std::source_location::current());
  EXPECT_EQ((*h)->FilePath(), "logs/app.2024-05-02");
  auto day2 = lines(readFile("logs/app.2024-05-02"));
  ASSERT_EQ(day2.size(), 1u);
  EXPECT_NE(day2[0].find("two"), std::string::npos);
  EXPECT_EQ(lines(readFile("kept/app.2024-05-01")).size(), 1u);
}

TEST_F(LogTest, CloseReportsTheLastMember) {
  base::log::Handlers list;
  list.Add(std::make_unique<base::log::StdoutHandler>());
  auto file = base::log::NewFileHandler("app");
  ASSERT_TRUE(file.ok());
  base::log::FileHandler* f = file->get();
  list.Add(std::move(*file));
  EXPECT_TRUE(list.Close().ok());
  EXPECT_EQ(f->FilePath(), "");
  EXPECT_TRUE(list.Close().ok());  // nothing open any more

  // Every member is closed; the result is the last member's, whether or not it failed.
  struct Closing : base::log::Handler {
    Closing(std::string failure, int* closed) : failure(std::move(failure)), closed(closed) {}
    base::Status Close() override {
      ++*closed;
      return failure.empty() ? base::Status() : base::InternalError(failure);
    }
    void Log(std::string_view, std::string_view, const std::source_location&) override {}
    std::string failure;
    int* closed;
  };
  int closed = 0;
  base::log::Handlers failing;
  failing.Add(std::make_unique<Closing>("first failed", &closed));
  failing.Add(std::make_unique<Closing>("last failed", &closed));
  EXPECT_EQ(failing.Close().message(), "last failed");
  base::log::Handlers lastFine;
  lastFine.Add(std::make_unique<Closing>("first failed", &closed));
  lastFine.Add(std::make_unique<Closing>("", &closed));
  EXPECT_TRUE(lastFine.Close().ok());
  EXPECT_EQ(closed, 4);
}

}  // namespace
