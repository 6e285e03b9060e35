/*
 * Gives tests SQL access to the nodes of a running database cluster and control over which nodes
 * are up. Connection strings come from files under the directory named by NOTICE_CLUSTER_DIR,
 * while stopping and rejoining nodes goes through scripts/cluster.sh with the same directory. Each
 * SQL helper opens its own handle for a single statement, and failures surface as
 * std::runtime_error.
 */
#include "support/cluster.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "mysql/mysql.h"

namespace support {
namespace {

std::string ClusterDir() {
  const char* d = std::getenv("NOTICE_CLUSTER_DIR");
  if (!d || !*d) {
    throw std::runtime_error(
        "cluster: NOTICE_CLUSTER_DIR is not set; run this test through ctest, or run "
        "CLUSTER_DIR=DIR scripts/cluster.sh start and set NOTICE_CLUSTER_DIR=DIR");
  }
  return d;
}

std::string NodeFile(int node, const std::string& name) {
  // Nodes count from 1, matching the directory names: node 2's connection string is the first line
  // of node2/dsn.
  if (node < 1 || node > kClusterNodes)
    throw std::runtime_error("cluster: no node " + std::to_string(node));
  const std::string path = ClusterDir() + "/node" + std::to_string(node) + "/" + name;
  std::ifstream in(path);
  std::string line;
  // An empty file fails here as well, since getline finds nothing to read.
  if (!in || !std::getline(in, line)) {
    throw std::runtime_error("cluster: cannot read " + path + " (did cluster.sh start succeed?)");
  }
  return line;
}

std::unique_ptr<mysql::DB> Open(int node) {
  auto db = mysql::DB::Open(ClusterDSN(node));
  if (!db.ok())
    throw std::runtime_error("cluster: node " + std::to_string(node) + ": " +
                             db.status().message());
  return std::move(*db);
}

void Script(const std::string& args) {
  std::string line = std::string("CLUSTER_DIR='") + ClusterDir() + "' bash '" + NOTICE_SOURCE_DIR +
                     "/scripts/cluster.sh' " + args;
  if (std::system(line.c_str()) != 0) throw std::runtime_error("cluster: failed: " + line);
}

}  // namespace

std::string ClusterDSN(int node) { return NodeFile(node, "dsn"); }

void ClusterExec(const std::string& sql, int node) {
  // The handle is a temporary that is gone after this statement, so session settings do not carry
  // over to the next call.
  base::Status err = Open(node)->Exec(sql).Err;
  if (!err.ok()) throw std::runtime_error("cluster: " + sql + ": " + err.message());
}

std::string ClusterScalar(const std::string& sql, int node) {
  // Declared outside the query statement because the result is read after the handle has been
  // destroyed.
  mysql::Rows rows;
  base::Status err = Open(node)->Query(rows, sql).Err;
  if (!err.ok()) throw std::runtime_error("cluster: " + sql + ": " + err.message());
  // No row, a row without columns and an SQL NULL all count as no value; an empty string is
  // returned as it is.
  if (rows.Data.empty() || rows.Data[0].empty() || !rows.Data[0][0]) {
    throw std::runtime_error("cluster: " + sql + ": no value");
  }
  return *rows.Data[0][0];
}

void ResetClusterTables() {
  for (const char* table : {"message", "message_type", "user", "callback_seen", "delivery",
                            "job_lease", "idempotency_key", "platform_quota"}) {
    // TRUNCATE takes one table at a time and also resets its auto-increment counter.
    ClusterExec(std::string("TRUNCATE TABLE ") + table);
  }
}

void KillNode(int node) { Script("kill " + std::to_string(node)); }
void RejoinNode(int node) { Script("rejoin " + std::to_string(node)); }

RejoinOnExit::~RejoinOnExit() {
  // grep succeeds only when the status reports this node as not running, and && then starts the
  // rejoin. For a node that is up, the command ends non-zero without touching it, so a non-zero
  // result alone does not mean failure.
  std::string line = std::string("CLUSTER_DIR='") + ClusterDir() + "' bash '" + NOTICE_SOURCE_DIR +
                     "/scripts/cluster.sh' status | grep -q 'node " + std::to_string(node) +
                     ": not running' && CLUSTER_DIR='" + ClusterDir() + "' bash '" +
                     NOTICE_SOURCE_DIR + "/scripts/cluster.sh' rejoin " + std::to_string(node);
  if (std::system(line.c_str()) != 0) {
    // Running already, or it could not rejoin: the next test's statements say which.
  }
}

}  // namespace support
