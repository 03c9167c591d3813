/*
 * Drives systemd-resolved through support scripts and the files below /run/corvane-resolved, which
 * give its process id and the tree its programs were unpacked to. Those files are read afresh on
 * each call, so nothing is remembered here between a stop and a new start.
 */
#include "resolved_fixture.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <thread>

#include "support.hpp"

namespace support {

void dummy_ip() { must(support_file("dummy-ip") + " --install"); }

void resolved_up() { must(support_file("resolved-up")); }

void resolved_down() { must(support_file("resolved-up") + " --stop"); }

int resolved_pid() {
    const std::string text = read_file("/run/corvane-resolved/pid");
    int pid = 0;
    // Text without a leading number leaves pid at 0; a newline after the digits is ignored.
    std::from_chars(text.data(), text.data() + text.size(), pid);
    return pid;
}

std::string resolvectl_command(const std::string& args) {
    // A newline left in the path would split the shell command in two.
    std::string tree = read_file("/run/corvane-resolved/tree");
    while (!tree.empty() && tree.back() == '\n') tree.pop_back();
    return tree + "/usr/bin/resolvectl " + args;
}

Run resolvectl_query(const std::string& name) {
    Run answer;
    // 50 tries with pauses of 100 ms; if none succeeds, the last failed answer is returned, so
    // callers check its status.
    for (int i = 0; i < 50; ++i) {
        answer = sh(resolvectl_command("query --cache=no " + name));
        if (answer.status == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return answer;
}

}  // namespace support
