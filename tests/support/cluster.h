// The three-node Galera cluster that CTest starts once per suite for the tests which include
// this header (scripts/cluster.sh; its folder is named by NOTICE_CLUSTER_DIR). The tests share
// its database, notice, and run one at a time (tests/CMakeLists.txt gives them one lock). Every
// helper throws std::runtime_error with the reason, so that such a test fails rather than
// passing silently.
#pragma once

#include <string>

namespace support {

inline constexpr int kClusterNodes = 3;

// A DSN for the database on node (1 to 3), over TCP, with parseTime=true.
std::string ClusterDSN(int node);

// Runs one statement on node through the service's database layer, and the first column of
// the first row of a query.
void ClusterExec(const std::string& sql, int node = 1);
std::string ClusterScalar(const std::string& sql, int node = 1);

// Empties the service's tables (on every node: the cluster replicates it).
void ResetClusterTables();

// kill -9 of node's server, as a machine's loss; and its start again from where it was, until
// it is synced with the others (scripts/cluster.sh kill N, rejoin N).
void KillNode(int node);
void RejoinNode(int node);

// Starts node again when it goes out of scope if it is not running, so that a failing test
// that killed it does not leave the next tests a cluster of two.
struct RejoinOnExit {
  int node;
  ~RejoinOnExit();
};

}  // namespace support
