// A push run killed with SIGKILL mid-run, then a new process on the same database, for the
// tests of what goes out again: the real binary, the test database and the platform stand-in
// answering each send after 300 ms.
#pragma once

#include <map>
#include <string>

namespace support {

// Recipients of the notice of one try.
inline constexpr int kKilledRecipients = 10;

// One try: a notice to kKilledRecipients, the process killed as the k-th send reaches the
// stand-in, then a new one that sends the rest (the killed run's lease let go at once). The
// sends each recipient got; a test failure when the k-th send or the rest never came.
std::map<std::string, int> SendsAfterAKill(int k, int concurrency);

// Five tries for each k from 2 to 8: every recipient once, only the sends in flight at the kill
// again, at most one a sending slot (test failures otherwise).
void ExpectAtMostOneRepeatASlot(int concurrency);

}  // namespace support
