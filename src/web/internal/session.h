// One connection: its requests are read and answered one after another, each step on
// whichever pool thread is free, serialised by the socket's strand.
//
// A session keeps the limits of Limits that concern one request. It notes the time by which
// its current step must end (the next request's first byte, the end of a head, the next piece
// of a body, the client taking in an answer), which the listener's sweep enforces; its parser
// refuses bodies above the limit; and a request that finds every handler thread held is
// answered 503 at once.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "web/fwd.h"
#include "web/internal/exchange.h"

namespace web {
struct Limits;
}

namespace web::internal {

class Listener;
class Workers;

class Session : public std::enable_shared_from_this<Session>, public Resumable {
 public:
  Session(boost::asio::ip::tcp::socket socket, const Engine& engine, Workers& workers,
          Listener& listener, const Limits& limits)
      : socket_(std::move(socket)),
        engine_(engine),
        workers_(workers),
        listener_(listener),
        limits_(limits) {}
  ~Session() override;

  void Start() { awaitRequest(); }

  // Closes the connection now when it waits for a request, else once the request in progress
  // has been answered.
  void Stop();

  // The steady-clock time (nanoseconds) by which the current step must end, or 0 for none.
  // Any thread may read it; the session's own steps set it.
  int64_t Deadline() const { return deadline_.load(std::memory_order_relaxed); }

  // Closes the connection when its step is still past its time (it may have moved on since the
  // listener looked).
  void Expire();

 private:
  void setDeadline(std::chrono::milliseconds after);
  void clearDeadline() { deadline_.store(0, std::memory_order_relaxed); }

  // Waits for the first byte of the next request, for at most the idle time.
  void awaitRequest();

  // Parses the head from the bytes at hand, which begin it, and reads the rest if it is not all
  // there. Parsing here rather than in the reader saves the reader's extra hop through the
  // strand when the whole head came at once, as it usually does.
  void readHeader();
  void onHeader(boost::beast::error_code ec);

  // Reads the body piece by piece; each piece must follow the last within the head's time.
  void readBody();

  void handle();
  // Sends the answer of the request handled, then goes on with the next.
  void respond();
  // A deferred answer: runs answer on the socket's strand, then responds.
  void Resume(std::function<void(Context&)> answer) override;

  // Answers a request that could not be read or is refused, when the peer can still hear it,
  // and closes.
  void refuse(boost::beast::error_code ec);

  // Tells the peer that nothing more comes, then reads and drops what it still sends until it
  // closes or the linger time ends.
  void linger();
  void discard();

  void close();

  boost::asio::ip::tcp::socket socket_;
  const Engine& engine_;
  Workers& workers_;
  Listener& listener_;
  const Limits& limits_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::optional<Exchange> exchange_;  // the request being answered
  std::string refusal_;               // the answer to a refused request, while it goes out
  std::atomic<int64_t> deadline_{0};
  bool keepAlive_ = false;
  bool busy_ = false;      // a request is being handled or answered
  bool stopping_ = false;  // close once the request in progress is answered
};

}  // namespace web::internal
