// The configuration record and its loading from the TOML file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/log/log.h"

namespace apiserver::config {

struct MySQLConfig {
  std::string DSN;
  int64_t Active = 0;
  int64_t Idle = 0;
  int64_t IdleTimeout = 0;  // seconds
};

struct WXConfig {
  std::string AppID;
  std::string AppSecret;
  std::string Token;
  std::string EncodingAESKey;
  std::string QRCodeURL;
  std::string BindingURL;
  std::string ApiURL;  // base URL of the platform's API; empty: the platform's own
};

struct Config {
  std::unique_ptr<MySQLConfig> DB;      // none without a [db] table
  std::string Listen;                   // host:port or :port; empty: port 80
  std::unique_ptr<pkg::log::Config> Log;  // none without a [log] table
  std::unique_ptr<WXConfig> WX;         // none without a [wx] table
};

// The one configuration, filled by Init and only read afterwards.
extern Config Conf;

// Registers the option conf; call before the command line is read.
void RegisterFlags();

// Reads the file named by the option conf into Conf. Any failure stops start-up: its text on
// standard error, exit status 2.
void Init();

}  // namespace apiserver::config
