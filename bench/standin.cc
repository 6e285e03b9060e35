// The benchmarks' stand-in for the platform's API: fast enough not to be what a benchmark
// measures (many tens of thousands of sends a second on a few threads), answering each
// template send after a fixed latency, as a platform far away would.
//
//   standin PORT_FILE LATENCY_MS [THREADS]
//
// Listens on a free loopback port and writes it to PORT_FILE. Answers:
//   GET  /cgi-bin/token?...                    {"access_token":"...","expires_in":7200}
//   POST /cgi-bin/stable_token                 the same
//   POST /cgi-bin/message/template/send?...    after LATENCY_MS:
//   {"errcode":0,"errmsg":"ok","msgid":N} GET  /_standin/stats
//   {"sends":N,"recipients":N,"repeated":N,"most":N,"in_flight_max":N} POST /_standin/reset forgets
//   every send
// Every other request: 404. The process ends on SIGTERM or SIGINT.
#include <signal.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// What the stand-in has been sent.
class Tally {
 public:
  // Called when a send's latency has passed, just before its answer is written. The mutex keeps
  // the plain counters and the map in step when timers fire on several threads at once.
  void Sent(const std::string& to) {
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    std::lock_guard lock(mu_);
    // A zero count marks the first send, so Reset makes the next one set the first time again.
    if (sends_ == 0) firstAt_ = now;
    lastAt_ = now;
    ++sends_;
    uint32_t& n = byRecipient_[to];
    ++n;
    // Counts recipients, not extra sends: one recipient sent to three times adds 1 here, at the
    // second send, and lifts the maximum to 3.
    if (n == 2) ++repeated_;
    if (n > most_) most_ = n;
  }
  void Begin() {
    const int64_t now = ++inFlight_;
    int64_t max = inFlightMax_.load();
    // Raises the maximum without the mutex. A failed exchange reloads max: with now 5 and max 3,
    // if another thread stores 6 first, the loop ends and 6 stays.
    while (now > max && !inFlightMax_.compare_exchange_weak(max, now)) {
    }
  }
  void End() { --inFlight_; }
  std::string Stats() {
    std::lock_guard lock(mu_);
    nlohmann::json j = {
        {"sends", sends_},      {"recipients", byRecipient_.size()},    {"repeated", repeated_},
        {"most", most_},        {"in_flight_max", inFlightMax_.load()}, {"first_at_ms", firstAt_},
        {"last_at_ms", lastAt_}};
    return j.dump();
  }
  void Reset() {
    std::lock_guard lock(mu_);
    sends_ = repeated_ = 0;
    most_ = 0;
    firstAt_ = lastAt_ = 0;
    byRecipient_.clear();
    // The current in-flight count is left alone, since sends still waiting on their timers will
    // each lower it through End.
    inFlightMax_ = 0;
  }

 private:
  std::mutex mu_;
  uint64_t sends_ = 0, repeated_ = 0;
  uint32_t most_ = 0;
  int64_t firstAt_ = 0, lastAt_ = 0;  // Unix milliseconds of the first and the last answer
  std::unordered_map<std::string, uint32_t> byRecipient_;
  std::atomic<int64_t> inFlight_{0}, inFlightMax_{0};
};

struct Shared {
  std::chrono::milliseconds latency;
  Tally tally;
  std::atomic<uint64_t> msgid{1000};
};

// "touser" of a template send's body, found without parsing the rest.
std::string recipientOf(const std::string& body) {
  // Matches only compact JSON, with no space around the colon. Without a match the result is
  // empty, and the tally counts that as a recipient like any other.
  const std::string key = "\"touser\":\"";
  size_t at = body.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  size_t end = body.find('"', at);
  return end == std::string::npos ? "" : body.substr(at, end - at);
}

// Serves one connection as a chain of read, handle and write, each step starting the next, so its
// members need no lock even with several threads. Each pending handler holds a shared pointer to
// the session, which is destroyed once a step starts nothing further.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Shared& shared)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), shared_(shared) {}

  void Start() { read(); }

 private:
  void read() {
    // The read needs an empty message to fill. The buffer is kept, as it may already hold bytes of
    // the next request.
    request_ = {};
    http::async_read(socket_, buffer_, request_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (!ec) self->handle();
                     });
  }

  void handle() {
    const std::string target(request_.target());
    // Without a question mark find gives npos, and substr then takes the whole target.
    auto path = target.substr(0, target.find('?'));
    response_ = {};
    response_.version(request_.version());
    response_.keep_alive(request_.keep_alive());
    response_.set(http::field::content_type, "application/json");
    response_.result(http::status::ok);
    if (path == "/cgi-bin/token" || path == "/cgi-bin/stable_token") {
      response_.body() = R"({"access_token":"standin-token","expires_in":7200})";
      return write();
    }
    if (path == "/_standin/stats") {
      response_.body() = shared_.tally.Stats();
      return write();
    }
    if (path == "/_standin/reset") {
      shared_.tally.Reset();
      response_.body() = "{}";
      return write();
    }
    if (path == "/cgi-bin/message/template/send") {
      shared_.tally.Begin();
      const std::string to = recipientOf(request_.body());
      // The wait holds no thread, so a few threads can keep many sends in flight.
      timer_.expires_after(shared_.latency);
      timer_.async_wait([self = shared_from_this(), to](beast::error_code) {
        self->shared_.tally.Sent(to);
        self->shared_.tally.End();
        self->response_.body() =
            R"({"errcode":0,"errmsg":"ok","msgid":)" + std::to_string(++self->shared_.msgid) + "}";
        self->write();
      });
      return;
    }
    response_.result(http::status::not_found);
    response_.body() = R"({"errcode":404,"errmsg":"not found"})";
    write();
  }

  void write() {
    // Sets Content-Length from the body, so it must come after the body is assigned.
    response_.prepare_payload();
    http::async_write(socket_, response_,
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec || !self->response_.keep_alive()) {
                          beast::error_code ignored;
                          self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                          return;
                        }
                        self->read();
                      });
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  Shared& shared_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
};

void accept(tcp::acceptor& acceptor, Shared& shared) {
  // Each completion starts the next accept, also after an error. The references stay valid because
  // main joins its threads before its locals go.
  acceptor.async_accept([&acceptor, &shared](beast::error_code ec, tcp::socket socket) {
    if (!ec) {
      socket.set_option(tcp::no_delay(true));
      std::make_shared<Session>(std::move(socket), shared)->Start();
    }
    accept(acceptor, shared);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: standin PORT_FILE LATENCY_MS [THREADS]\n";
    return 2;
  }
  // Declared before the io_context and so destroyed after it: handlers left there hold sessions
  // that refer to this.
  Shared shared{std::chrono::milliseconds(std::atoi(argv[2])), {}, {}};
  const int threads = argc > 3 ? std::max(1, std::atoi(argv[3])) : 4;
  asio::io_context io(threads);
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Listening starts before the port is written, so whoever reads the file can connect at once.
  acceptor.listen(4096);
  {
    std::ofstream port(argv[1]);
    port << acceptor.local_endpoint().port() << "\n";
  }
  asio::signal_set stop(io, SIGTERM, SIGINT);
  // Stopping makes run return on every thread, which lets the joins finish; sends still waiting
  // get no answer.
  stop.async_wait([&io](beast::error_code, int) { io.stop(); });
  accept(acceptor, shared);
  std::vector<std::thread> pool;
  // Starts at 1 because the main thread runs the loop too: 4 threads means 3 here.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (std::thread& t : pool) t.join();
  return 0;
}
