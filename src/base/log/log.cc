/*
 * Builds a Logger from the configuration and the command-line options, then filters its lines by
 * level number. Init starts from the table or the defaults, lets non-empty options replace the
 * file and the level, and collects the outputs. Logger::Log compares a line's level with the
 * stored threshold before it hands the line to those outputs.
 */
#include "base/log/log.h"

#include <map>

#include "base/flag/flag.h"
#include "base/log/file.h"
#include "base/log/stdout.h"

namespace base::log {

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

int levelOf(std::string_view name, int otherwise) {
  auto it = levelIndex.find(name);
  return it == levelIndex.end() ? otherwise : it->second;
}

}  // namespace

void RegisterFlags(base::flag::FlagSet& flags, Options& options) {
  flags.String(&options.Level, "level", "", "log level");
  flags.String(&options.File, "file", "", "log will print into file {log}");
  flags.Bool(&options.Stdout, "stdout", true, "log will print into stdout");
}

Logger::Logger() : Logger(infoLevel, std::make_unique<Handlers>()) {}

Logger::Logger(int threshold, std::unique_ptr<Handlers> outputs)
    : defaultLevel_(threshold), h_(std::move(outputs)) {}

base::StatusOr<Logger> Init(const Config* config, const Options& options) {
  Config c = config ? *config : Config{"info", "", true};
  if (!options.File.empty()) c.File = options.File;
  if (!options.Level.empty()) c.Level = options.Level;

  auto outputs = std::make_unique<Handlers>();
  // Standard output needs both switches on; false in either one leaves it out.
  if (c.Stdout && options.Stdout) outputs->Add(NewStdHandler());
  if (!c.File.empty()) {
    auto file = NewFileHandler(c.File);
    if (!file.ok()) return file.status();
    outputs->Add(std::move(*file));
  }
  // An empty or unknown level name gives the info threshold.
  return Logger(levelOf(c.Level, infoLevel), std::move(outputs));
}

bool Logger::Enabled(std::string_view level) const {
  // An unknown name counts as debug (0), so at the info threshold 0 >= 1 fails and the line is
  // dropped, while "ERROR" passes with 3 >= 1.
  return levelOf(level, debugLevel) >= defaultLevel_;
}

void Logger::Log(std::string_view level, const std::source_location& where,
                 std::string_view message) {
  if (!Enabled(level)) return;
  h_->Log(level, message, where);
}

}  // namespace base::log
