#include "resolved_fixture.hpp"

#include <gtest/gtest.h>

#include <charconv>

#include "support.hpp"

namespace support {

void dummy_ip() { must(support_file("dummy-ip") + " --install"); }

void resolved_up() { must(support_file("resolved-up")); }

void resolved_down() { must(support_file("resolved-up") + " --stop"); }

int resolved_pid() {
    const std::string text = read_file("/run/corvane-resolved/pid");
    int pid = 0;
    std::from_chars(text.data(), text.data() + text.size(), pid);
    return pid;
}

std::string resolvectl_command(const std::string& args) {
    std::string tree = read_file("/run/corvane-resolved/tree");
    while (!tree.empty() && tree.back() == '\n') tree.pop_back();
    return tree + "/usr/bin/resolvectl " + args;
}

}  // namespace support
