// Fixtures for host tests on links inside the private namespaces of nsrun:
// links of this namespace, veth pairs and TUN devices made with the real ip,
// a recording stand-in that passes every run on to the real ip, and the
// children of this process (zombies included).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support.hpp"

namespace support {

// Names in /sys/class/net, sorted.
std::vector<std::string> links();

// True when /sys/class/net shows the link.
bool link_exists(const std::string& name);

// A veth pair, both ends down.
void make_veth(const std::string& name, const std::string& peer);

// A persistent TUN device made by ip (not by the code under test).
void make_tun(const std::string& name);

// One run of a program as a recording stand-in saw it.
struct RecordedRun {
    std::string args;   // the arguments joined by single blanks
    std::string input;  // everything it read on standard input
};

// Puts a stand-in for ip at /usr/sbin/ip that records each run and then
// runs the real ip with the same arguments and input. Lives as long as the
// test's mount namespace; `runs` reads what it recorded so far.
class IpRecorder {
   public:
    IpRecorder();
    [[nodiscard]] std::vector<RecordedRun> runs() const;
    void clear();

   private:
    TempDir dir_;
};

// Processes whose parent is this process, zombies included: one line of
// /proc/{pid}/stat each.
std::vector<std::string> children();

}  // namespace support
