#include "netns.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace support {

namespace fs = std::filesystem;

std::vector<std::string> links() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator("/sys/class/net")) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

bool link_exists(const std::string& name) {
    std::error_code ec;
    // The error_code form returns false on a failed lookup instead of throwing.
    return fs::exists(fs::path("/sys/class/net") / name, ec);
}

void make_veth(const std::string& name, const std::string& peer) {
    must("ip link add name " + name + " type veth peer name " + peer);
}

void make_tun(const std::string& name) { must("ip tuntap add dev " + name + " mode tun"); }

IpRecorder::IpRecorder() {
    fs::create_directory(dir_ / "runs");
    const std::string runs = (dir_ / "runs").string();
    standin("/usr/sbin", "ip",
            "#!/bin/sh\n"
            // A slot of its own even for runs side by side: mkdir takes it or fails.
            "n=0\n"
            "while ! mkdir " +
                runs +
                "/$(printf %06d $n).slot 2>/dev/null; do n=$((n + 1)); done\n"
                "f=" +
                runs +
                "/$(printf %06d $n)\n"
                "printf '%s' \"$*\" > $f.args\n"
                "cat > $f.input\n"
                "exec /usr/bin/ip \"$@\" < $f.input\n");
}

std::vector<RecordedRun> IpRecorder::runs() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_ / "runs"))
        if (entry.path().extension() == ".args") names.push_back(entry.path().stem());
    // Directory order is arbitrary; the zero-padded names make text order the run order.
    std::sort(names.begin(), names.end());
    std::vector<RecordedRun> found;
    for (const auto& name : names)
        found.push_back({read_file(dir_ / "runs" / (name + ".args")), read_file(dir_ / "runs" / (name + ".input"))});
    return found;
}

void IpRecorder::clear() {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(dir_ / "runs")) entries.push_back(entry.path());
    for (const auto& entry : entries) fs::remove(entry);
}

std::vector<std::string> children() {
    std::vector<std::string> found;
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // Entries of /proc without a readable stat line, such as a process that has just gone, are
        // skipped.
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...
        const auto close = line.rfind(')');
        // The command name may itself hold blanks or brackets, so fields are counted from the last
        // bracket: "42 (a) b) S 7" leaves "S 7", and 7 is the parent.
        if (close == std::string::npos || close + 2 > line.size()) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == self) found.push_back(line);
    }
    return found;
}

}  // namespace support
