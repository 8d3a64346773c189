// The etcd child and the nodes (see cluster.h). A node's namespaces are
// made by unshare(1), whose child sets up /run, waits for the veth end that
// this process moves in, gives it the node's address and then becomes the
// node's port mapper. unshare itself stays in the new namespaces, so its
// process ID names them; it dies with this process and takes the port
// mapper with it.
#include "cluster.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "etcd/vdb_etcd.h"

namespace vdb_test {

const char kBridgeIp[] = "10.77.0.1";

namespace {

// Forks and execs argv with stdout and stderr to log ("": inherited) and
// the death of this process passed on as SIGKILL. The child's ID, or -1.
pid_t spawn(std::vector<std::string> words, const std::string &log) {
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    int out = log.empty() ? -1 : open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(125);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (out >= 0) close(out);
    return pid;
}

void kill_and_reap(pid_t *pid) {
    if (*pid <= 0) return;
    kill(*pid, SIGKILL);
    waitpid(*pid, nullptr, 0);
    *pid = -1;
}

bool have(const char *program) {
    std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

std::string ns_link(const std::string &proc, const char *ns) {
    char target[128];
    ssize_t n = readlink(("/proc/" + proc + "/ns/" + ns).c_str(), target, sizeof target - 1);
    if (n <= 0) return "";
    target[n] = '\0';
    return target;
}

int shell(const std::string &command) {
    int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string command_output(const std::string &command, int *status) {
    std::string out;
    *status = -1;
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    int raw = pclose(pipe);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

bool cluster_possible(std::string *why) {
    if (geteuid() != 0) {
        *why = "needs root";
    } else if (getenv("VDB_ISOLATED") == nullptr) {
        *why = "needs a network namespace of its own (scripts/isolated.sh)";
    } else if (!have("etcd") || !have("nsenter") || !have("ip") || !have("unshare")) {
        *why = "needs etcd, nsenter, ip and unshare";
    } else {
        return true;
    }
    return false;
}

bool bridge_up() {
    static int state = 0;  // 0: not tried, 1: up, -1: failed
    if (state == 0) {
        std::string cmd = std::string("ip link add vdbbr0 type bridge && ip addr add ") +
                          kBridgeIp + "/24 dev vdbbr0 && ip link set vdbbr0 up";
        state = shell(cmd) == 0 ? 1 : -1;
    }
    return state == 1;
}

// ---- EtcdServer ------------------------------------------------------------

EtcdServer::~EtcdServer() {
    stop();
}

std::string EtcdServer::url() const {
    return std::string("http://") + kBridgeIp + ":2379";
}

std::string EtcdServer::log() const {
    std::ifstream in(dir_.file("etcd.log"));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool EtcdServer::start(unsigned wait_ms) {
    stop();
    if (!bridge_up()) return false;
    std::string peer = "http://127.0.0.1:2380";
    pid_ = spawn({"etcd", "--name", "t", "--data-dir", dir_.file("data"), "--listen-client-urls",
                  url(), "--advertise-client-urls", url(), "--listen-peer-urls", peer,
                  "--initial-advertise-peer-urls", peer, "--initial-cluster", "t=" + peer},
                 dir_.file("etcd.log"));
    if (pid_ < 0) return false;
    vdb::Etcd etcd(urls(), 500);
    long deadline = now_ms() + wait_ms;
    while (now_ms() < deadline) {
        bool found = false;
        std::string value;
        if (etcd.get("/", &found, &value) == 0) return true;
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        sleep_ms(50);
    }
    return false;
}

void EtcdServer::stop() {
    kill_and_reap(&pid_);
}

// ---- Node ------------------------------------------------------------------

Node::~Node() {
    stop();
}

bool Node::start(int index) {
    stop();
    if (!bridge_up()) return false;
    index_ = index;
    ip_ = "10.77.0." + std::to_string(10 + index);
    std::string script =
        "mount -t tmpfs tmpfs /run && mkdir -p /run/rpcbind && ip link set lo up || exit 1\n"
        "while ! ip link show eth0 >/dev/null 2>&1; do sleep 0.01; done\n"
        "ip addr add " +
        ip_ + "/24 dev eth0 && ip link set eth0 up && exec rpcbind -f -w\n";
    holder_ = spawn({"unshare", "--net", "--mount", "--propagation", "private", "--fork",
                     "--kill-child", "bash", "-c", script},
                    "");
    if (holder_ < 0) return false;
    std::string self = ns_link("self", "net");
    long deadline = now_ms() + 10000;
    while (ns_link(std::to_string(holder_), "net") == self) {
        if (now_ms() >= deadline) return false;
        sleep_ms(5);
    }
    std::string veth = "vdbv" + std::to_string(index);
    if (shell("ip link add " + veth + " type veth peer name eth0 netns " + std::to_string(holder_) +
              " && ip link set " + veth + " master vdbbr0 up") != 0)
        return false;
    while (shell("rpcinfo -p " + ip_ + " >/dev/null 2>&1") != 0) {
        if (now_ms() >= deadline) return false;
        sleep_ms(20);
    }
    return true;
}

void Node::stop() {
    if (holder_ <= 0) return;
    // The pair would go with the node's namespace, but only once the kernel
    // gets round to freeing it; the next node of this number needs the name.
    shell("ip link delete vdbv" + std::to_string(index_) + " 2>/dev/null");
    kill_and_reap(&holder_);
}

int Node::run(const std::string &command) const {
    return shell("nsenter --net=/proc/" + std::to_string(holder_) + "/ns/net -- sh -c '" + command +
                 "'");
}

bool Node::mount_private(const std::string &file, const std::string &own) const {
    return shell("nsenter --mount=/proc/" + std::to_string(holder_) + "/ns/mnt -- mount --bind '" +
                 own + "' '" + file + "'") == 0;
}

bool Node::cut_from_bridge(bool cut) const {
    if (!cut) return run("nft delete table inet vdbpart") == 0;
    std::string to = std::string("ip daddr ") + kBridgeIp + " drop";
    std::string from = std::string("ip saddr ") + kBridgeIp + " drop";
    return run("nft add table inet vdbpart && "
               "nft add chain inet vdbpart out \"{ type filter hook output priority 0; }\" && "
               "nft add chain inet vdbpart in \"{ type filter hook input priority 0; }\" && "
               "nft add rule inet vdbpart out " +
               to + " && nft add rule inet vdbpart in " + from) == 0;
}

bool Node::cut_from_etcd(bool cut) const {
    if (!cut) return run("nft delete table inet vdbcut") == 0;
    std::string etcd = std::string("ip daddr ") + kBridgeIp + " tcp dport 2379 drop";
    std::string back = std::string("ip saddr ") + kBridgeIp + " tcp sport 2379 drop";
    return run("nft add table inet vdbcut && "
               "nft add chain inet vdbcut out \"{ type filter hook output priority 0; }\" && "
               "nft add chain inet vdbcut in \"{ type filter hook input priority 0; }\" && "
               "nft add rule inet vdbcut out " +
               etcd + " && nft add rule inet vdbcut in " + back) == 0;
}

}  // namespace vdb_test
