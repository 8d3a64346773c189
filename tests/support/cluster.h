// Test support for several servers: a real etcd started as a child, and
// nodes, each a network namespace with a private /run and a port mapper of
// its own, joined to a bridge in this process's namespace by a veth pair.
// A TestServer entered into a node (TestServer::enter) runs there and is
// reached at the node's address; this process (tests, clients, etcd) sits on
// the bridge at 10.77.0.1.
//
// All of it changes this process's network namespace, so it is used only
// inside an isolated test process (scripts/isolated.sh, as root):
// cluster_possible says whether that is the case. Nothing here is
// thread-safe.
#ifndef VDB_TESTS_SUPPORT_CLUSTER_H
#define VDB_TESTS_SUPPORT_CLUSTER_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "test_server.h"

namespace vdb_test {

// The bridge's address, where etcd listens.
extern const char kBridgeIp[];

// What the shell command prints (stdout and stderr), with its exit status
// in *status (-1 when it did not exit).
std::string command_output(const std::string &command, int *status);

// true when nodes can be built here: root, inside a namespace of
// scripts/isolated.sh, etcd, nsenter and ip present. Otherwise false with
// the reason in *why.
bool cluster_possible(std::string *why);

// Brings up the bridge (once per process). true when it is up.
bool bridge_up();

// An etcd of one member with its data in a directory of its own, serving
// clients at http://10.77.0.1:2379. Killed when the object goes.
class EtcdServer {
  public:
    EtcdServer() = default;
    ~EtcdServer();
    EtcdServer(const EtcdServer &) = delete;
    EtcdServer &operator=(const EtcdServer &) = delete;

    // Starts etcd and waits at most wait_ms until it answers. true then;
    // false with etcd's output in log().
    bool start(unsigned wait_ms = 20000);
    void stop();
    std::string url() const;
    std::vector<std::string> urls() const { return {url()}; }
    std::string log() const;

  private:
    TempDir dir_;
    pid_t pid_ = -1;
};

// One node: its namespaces are held by a port mapper running in them.
class Node {
  public:
    Node() = default;
    ~Node();
    Node(const Node &) = delete;
    Node &operator=(const Node &) = delete;

    // Builds node number index (1..200) at 10.77.0.(10 + index) and waits
    // until its port mapper answers. true then.
    bool start(int index);
    void stop();
    pid_t holder() const { return holder_; }
    const std::string &ip() const { return ip_; }
    // Runs a shell command in the node's network namespace; its exit status.
    int run(const std::string &command) const;
    // Drops every packet between the node and etcd (nftables), or lets
    // them through again. true when nft did it.
    bool cut_from_etcd(bool cut) const;
    // Drops every packet between the node and this process's address on the
    // bridge (clients and etcd alike), as a network partition would, or lets
    // them through again. true when nft did it.
    bool cut_from_bridge(bool cut) const;
    // Puts the file own in place of file for the node's processes (a bind
    // mount in the node's mount namespace), as storage whose locks stay on
    // each machine gives every server a lock of its own: file and own must
    // exist. true when the mount was made.
    bool mount_private(const std::string &file, const std::string &own) const;
    // server enters this node (TestServer::enter).
    void host(TestServer *server) const { server->enter(holder_, ip_); }

  private:
    pid_t holder_ = -1;
    int index_ = 0;
    std::string ip_;
};

}  // namespace vdb_test

#endif  // VDB_TESTS_SUPPORT_CLUSTER_H
