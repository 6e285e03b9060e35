/*
 * Runs the rest of the handler chain inside a try block and turns what escapes it into a report on
 * descriptor 2 and, where still possible, a status 500. Both catch clauses hand over to recover,
 * which aborts the chain first, then reports, and last settles what the client gets.
 */
#include "web/recovery.h"

// One symbol table for the whole process (the default is one per thread, each parsed anew
// and kept for good); reports are serialised below.
#define BOOST_STACKTRACE_BACKTRACE_FORCE_STATIC
#include <boost/stacktrace.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>

#include "base/ascii.h"
#include "base/output.h"

namespace web {
namespace {

constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";

// A failed network operation because the peer went away.
bool brokenConnection(const std::exception& e) {
  // Neither type derives from the other, so both are tested. An exception of another type is not
  // taken for a lost peer, even if its text says "broken pipe".
  if (dynamic_cast<const boost::system::system_error*>(&e) == nullptr &&
      dynamic_cast<const std::system_error*>(&e) == nullptr) {
    return false;
  }
  std::string text = base::AsciiLower(e.what());
  return text.find("broken pipe") != std::string::npos ||
         text.find("connection reset by peer") != std::string::npos;
}

void report(Context& c, std::string_view what, bool broken) {
  std::string out = "\n\n";
  out += kRed;
  if (broken) {
    out += what;
    out += '\n';
    out += c.DumpHead();
  } else {
    out += base::LocalStamp();
    out += " [Recovery] failure caught while handling a request:\n";
    out += c.DumpHead();
    out += '\n';
    out += what;
    out += '\n';
    static std::mutex traceLock;
    std::lock_guard lock(traceLock);
    out += boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  }
  out += kReset;
  out += '\n';
  base::WriteAll(2, out);
}

void recover(Context& c, std::string_view what, bool broken) {
  c.Abort();
  report(c, what, broken);
  // When the head is already out and the connection is not broken, neither branch runs: the status
  // can no longer change.
  if (broken) {
    c.Drop();
  } else if (!c.Written()) {
    c.Status(500);
    c.WriteHeaderNow();
  }
}

}  // namespace

Handler Recovery() {
  return [](Context& c) {
    try {
      c.Next();
    } catch (const std::exception& e) {
      recover(c, e.what(), brokenConnection(e));
    } catch (...) {
      recover(c, "unknown exception", false);
    }
  };
}

}  // namespace web
