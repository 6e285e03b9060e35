/*
 * Drives a fake webhook receiver through two loopback ports: one takes the webhook posts, the
 * other takes commands from the helpers here. The constructor starts the child process and reads
 * both ports from its output, which every later call relies on. Refuse and Answer change how the
 * child behaves next, while Batches asks it for its record and Taken filters that record by
 * status. Nothing is cached on this side, so each read is a new request.
 */
#include "support/receiver.h"

#include <sstream>
#include <stdexcept>

#include "base/log/log.h"
#include "support/process.h"
#include "web/client.h"

namespace support {
namespace {

// Throws on a failed request and on any status but 200, so callers use the returned body without
// checking it.
web::Response control(int port, const std::string& method, const std::string& path,
                      const std::string& body = "") {
  base::log::Logger quiet;
  web::Client http(quiet);
  auto r = http.Do({method,
                    "http://127.0.0.1:" + std::to_string(port) + path,
                    {{"Content-Type", "application/json"}},
                    body});
  if (!r.ok()) throw std::runtime_error("webhook receiver: " + r.status().message());
  if (r->StatusCode != 200) {
    throw std::runtime_error("webhook receiver: " + path + " answered " + r->Status);
  }
  return std::move(*r);
}

}  // namespace

nlohmann::json Batch::Events() const {
  // A malformed body parses to a discarded value, which is not an object, so it ends in the empty
  // array like any other wrong shape. The object test comes first because indexing an array or a
  // number by key would throw.
  nlohmann::json v = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!v.is_object() || !v.contains("events") || !v["events"].is_array()) {
    return nlohmann::json::array();
  }
  return v["events"];
}

WebhookReceiver::WebhookReceiver(const std::string& secret) : secret_(secret) {
  process_ = std::make_unique<Background>(
      std::vector<std::string>{"/usr/bin/env", "python3",
                               std::string(NOTICE_SOURCE_DIR) + "/tests/fakes/webhook_receiver.py",
                               "--secret=" + secret, "--watch-parent"});
  if (!process_->WaitStdout("\n", std::chrono::seconds(30))) {
    throw std::runtime_error("webhook receiver: no ports announced: " + process_->Stderr());
  }
  std::istringstream ports(process_->Stdout());
  ports >> port_ >> control_;
  // A failed extraction leaves 0 in the port, so 0 stands for a number that could not be read.
  if (port_ == 0 || control_ == 0) {
    throw std::runtime_error("webhook receiver: ports not read from " + process_->Stdout());
  }
}

// Defined here because Background is incomplete in the header, and unique_ptr needs the whole type
// to delete it.
WebhookReceiver::~WebhookReceiver() = default;

std::string WebhookReceiver::URL() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/hooks";
}

std::string WebhookReceiver::Table(const std::string& more) const {
  return "[webhooks]\nurl = \"" + URL() + "\"\nsecret = \"" + secret_ + "\"\n" + more;
}

void WebhookReceiver::Refuse(std::chrono::milliseconds d) {
  // Sent as fractional seconds: 1500 ms becomes 1.5, where integer division would give 1.
  control(control_, "POST", "/refuse",
          nlohmann::json{{"seconds", static_cast<double>(d.count()) / 1000}}.dump());
}

void WebhookReceiver::Answer(int status, int times) {
  control(control_, "POST", "/answer", nlohmann::json{{"status", status}, {"times", times}}.dump());
}

std::vector<Batch> WebhookReceiver::Batches() const {
  std::vector<Batch> out;
  for (const auto& b : nlohmann::json::parse(control(control_, "GET", "/batches").Body)) {
    // Filled by position, so the order must follow the members of Batch. A missing key makes at()
    // throw.
    out.push_back({b.at("at").get<double>(), b.at("status").get<int>(),
                   b.at("signature").get<std::string>(), b.at("signature_ok").get<bool>(),
                   b.at("content_type").get<std::string>(), b.at("body").get<std::string>()});
  }
  return out;
}

std::vector<nlohmann::json> WebhookReceiver::Taken() const {
  std::vector<nlohmann::json> out;
  for (const Batch& b : Batches()) {
    // A batch answered 500 and then sent again with a 200 adds its events once, from the second
    // arrival.
    if (b.status < 200 || b.status >= 300) continue;
    for (const auto& e : b.Events()) out.push_back(e);
  }
  return out;
}

}  // namespace support
