/*
 * Turns the configuration table and the command-line options into a threshold and a set of
 * outputs, and passes on the messages that reach the threshold. RegisterFlags comes first, then
 * the parsing of the command line, then Init or Setup, which read Flags. Until a setup succeeds h
 * is null and messages are dropped.
 */
#include "pkg/log/log.h"

#include <cstdlib>
#include <map>

#include "pkg/log/file.h"
#include "pkg/log/stdout.h"
#include "platform/base/output.h"
#include "platform/flag/flag.h"

namespace pkg::log {

Options Flags;

namespace {

constexpr int debugLevel = 0;
constexpr int infoLevel = 1;
constexpr int warnLevel = 2;
constexpr int errorLevel = 3;

// Level names, looked up exactly as written.
const std::map<std::string_view, int> levelIndex = {
    {"debug", debugLevel}, {"DEBUG", debugLevel}, {"info", infoLevel},   {"INFO", infoLevel},
    {"warn", warnLevel},   {"WARN", warnLevel},   {"error", errorLevel}, {"ERROR", errorLevel},
};

int defaultLevel = infoLevel;

// The outputs; none until Init, set once during start-up and only read afterwards.
std::unique_ptr<Handlers> h;

int levelOf(std::string_view name, int otherwise) {
  auto it = levelIndex.find(name);
  return it == levelIndex.end() ? otherwise : it->second;
}

}  // namespace

void RegisterFlags() {
  auto& cl = platform::flag::CommandLine();
  cl.String(&Flags.Level, "level", "", "log level");
  cl.String(&Flags.File, "file", "", "log will print into file {log}");
  cl.Bool(&Flags.Stdout, "stdout", true, "log will print into stdout");
}

platform::Error Setup(const Config* config) {
  Config c = config ? *config : Config{"info", "", true};
  // An option that is set wins over the table; an empty one leaves the table's value.
  if (!Flags.File.empty()) c.File = Flags.File;
  if (!Flags.Level.empty()) c.Level = Flags.Level;

  auto outputs = std::make_unique<Handlers>();
  // Both must be true, so the option can switch standard output off but not on.
  if (c.Stdout && Flags.Stdout) outputs->Add(NewStdHandler());
  if (!c.File.empty()) {
    auto file = NewFileHandler(c.File);
    // Returns before defaultLevel and h are assigned, so a failure leaves the earlier logging
    // state as it was.
    if (file.err) return file.err;
    outputs->Add(std::move(file.value));
  }
  defaultLevel = levelOf(c.Level, infoLevel);
  h = std::move(outputs);
  return {};
}

void Init(const Config* config) {
  if (auto err = Setup(config)) {
    platform::WriteAll(2, err.Text() + "\n");
    std::exit(2);
  }
}

Handlers* Output() { return h.get(); }

// An unknown name counts as debug here, but as info when it sets the threshold.
bool enabled(std::string_view level) { return h && levelOf(level, debugLevel) >= defaultLevel; }

void logMessage(std::string_view level, const std::source_location& where,
                std::string_view message) {
  if (!enabled(level)) return;
  h->Log(level, message, where);
}

}  // namespace pkg::log
