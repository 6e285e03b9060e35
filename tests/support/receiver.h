// The local stand-in for a caller's webhook receiver (tests/fakes/webhook_receiver.py), run as a
// child process on free loopback ports: it records every batch the service POSTs, checks its
// signature with the secret, and can refuse connections for a while or answer otherwise.
//
//   support::WebhookReceiver receiver("a-secret-of-16-bytes");
//   conf += "[webhooks]\nurl = \"" + receiver.URL() + "\"\nsecret = \"a-secret-of-16-bytes\"\n";
//   receiver.Refuse(60s);  // down for a minute
//   std::vector<support::Batch> got = receiver.Batches();
//
// It ends by itself when the test process is gone. Every helper throws std::runtime_error when
// the stand-in cannot be started or reached.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace support {

class Background;

// A batch the receiver got.
struct Batch {
  double at = 0;          // Unix seconds of its arrival
  int status = 0;         // what the receiver answered
  std::string signature;  // the Notice-Signature header
  bool signatureOK = false;
  std::string contentType;
  std::string body;
  // Its events (body's "events"); empty when the body is no such batch.
  nlohmann::json Events() const;
};

class WebhookReceiver {
 public:
  explicit WebhookReceiver(const std::string& secret);
  ~WebhookReceiver();
  WebhookReceiver(const WebhookReceiver&) = delete;
  WebhookReceiver& operator=(const WebhookReceiver&) = delete;

  // "http://127.0.0.1:PORT/hooks", the [webhooks] url.
  std::string URL() const;
  // The [webhooks] table for this receiver (more: further lines of the table).
  std::string Table(const std::string& more = "") const;
  // Closes the receiving port now and opens it again after d.
  void Refuse(std::chrono::milliseconds d);
  // The next times batches (-1: every one) are answered status.
  void Answer(int status, int times);
  std::vector<Batch> Batches() const;
  // The events of the batches answered 2xx, in arrival order.
  std::vector<nlohmann::json> Taken() const;

 private:
  std::string secret_;
  std::unique_ptr<Background> process_;
  int port_ = 0, control_ = 0;
};

}  // namespace support
