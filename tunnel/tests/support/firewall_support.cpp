#include "firewall_support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support.hpp"

extern char** environ;

namespace support {

namespace {

std::string trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return std::string(s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1));
}

// A TMPDIR that is set but empty counts as unset; otherwise the paths built from it would begin at
// the root.
std::string temp_dir() {
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

std::string list_chain(std::string_view family, std::string_view table, std::string_view chain, bool handles) {
    return must(std::string("nft ") + (handles ? "-a " : "") + "list chain " + std::string(family) + " " +
                std::string(table) + " " + std::string(chain));
}

// Keeps only the rules of a listing: the table and chain headers, the "type ... hook" line with
// its policy, and the closing braces go. An empty chain gives an empty list.
std::vector<std::string> rule_lines(const std::string& listing) {
    std::vector<std::string> rules;
    std::size_t start = 0;
    while (start < listing.size()) {
        auto end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        std::string line = trim(std::string_view(listing).substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.starts_with("table ") || line.starts_with("chain ") || line.starts_with("type ") ||
            line == "}")
            continue;
        rules.push_back(std::move(line));
    }
    return rules;
}

}  // namespace

void nft_load(std::string_view ruleset) {
    const Run run = sh("nft -f -", ruleset);
    ASSERT_EQ(run.status, 0) << ruleset << "\n" << run.err;
}

std::vector<std::string> nft_chain(std::string_view family, std::string_view table, std::string_view chain) {
    return rule_lines(list_chain(family, table, chain, false));
}

// With -a, nft ends each rule in "# handle N". The mark is 9 characters long, so the number starts
// at mark + 9: "accept # handle 12" gives 12. The first rule containing `part` wins; -1 if there
// is none.
long nft_handle(std::string_view family, std::string_view table, std::string_view chain, std::string_view part) {
    for (const std::string& line : rule_lines(list_chain(family, table, chain, true))) {
        const auto mark = line.rfind("# handle ");
        if (line.find(part) != std::string::npos && mark != std::string::npos) return std::stol(line.substr(mark + 9));
    }
    return -1;
}

void use_legacy_iptables() {
    // The multi-call binary picks the program by the name it is run as.
    must(support_file("standin") +
         " /usr/sbin iptables=/usr/sbin/xtables-legacy-multi ip6tables=/usr/sbin/xtables-legacy-multi");
}

std::string keep_real(const std::string& path) {
    // Under its own name: multi-call binaries choose by it.
    const std::string copy = temp_dir() + "/real/" + path.substr(path.rfind('/') + 1);
    must("mkdir -p '" + temp_dir() + "/real' && cp -L '" + path + "' '" + copy + "'");
    return copy;
}

void system_bus() { must(support_file("system-bus")); }

Firewalld::Firewalld() {
    system_bus();
    // Its own copy of the configuration, and its log on the console: nothing
    // of this machine's /etc or /var is written.
    const std::string config = temp_dir() + "/firewalld-etc";
    const std::string log = temp_dir() + "/firewalld.log";
    must("rm -rf '" + config + "' && cp -a /etc/firewalld '" + config + "'");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> args = {"/usr/sbin/firewalld",  "--nofork",        "--nopid",
                                     "--log-target=console", "--system-config", config};
    std::vector<char*> argv;
    // argv points into the strings of `args`, which must stay unchanged until posix_spawn has
    // returned.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // ADD_FAILURE and a return, since a fatal ASSERT does not compile in a constructor. The
        // test goes on, with the failure recorded.
        ADD_FAILURE() << "firewalld cannot start: " << std::strerror(rc);
        return;
    }
    pid_ = pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (sh("firewall-cmd --state").out == "running\n") return;
        int status = 0;
        // Notices a daemon that died early without waiting out the 60 s. It is reaped by this
        // call, so pid_ is cleared, or the destructor would signal an id that may be another
        // process by then.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            ADD_FAILURE() << "firewalld ended at start:\n" << read_file(log);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // pid_ stays set here, so the destructor still ends the daemon that was too slow.
    ADD_FAILURE() << "firewalld did not come up:\n" << read_file(log);
}

Firewalld::~Firewalld() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    // A signal can interrupt the wait; without the retry the child could be left unreaped.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

void Firewalld::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Makes a second stop() and the destructor do nothing.
    pid_ = -1;
}

}  // namespace support
