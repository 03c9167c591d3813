// The built helper as a running process for end-to-end tests, its standard
// error captured line by line, and clients that connect to it as other users.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client.hpp"
#include "fd.hpp"
#include "support.hpp"
#include "wire.hpp"

namespace support {

class RunningHelper {
   public:
    // Starts the helper with --socket in `dir` and these further arguments, and
    // waits for its "listening at" line (unless `wait_listening` is false).
    // A `launcher` (a program and its arguments) runs the helper in its place.
    explicit RunningHelper(std::vector<std::string> args, bool wait_listening = true,
                           std::vector<std::string> launcher = {});
    ~RunningHelper();
    RunningHelper(const RunningHelper&) = delete;
    RunningHelper& operator=(const RunningHelper&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] const std::string& socket_path() const { return socket_; }

    // Every line written so far.
    std::vector<std::string> lines();
    // Waits until a line satisfies `match` (only lines from `from` on count); returns it.
    std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& match,
                                         std::chrono::milliseconds within = std::chrono::seconds(10),
                                         std::size_t from = 0);
    std::optional<std::string> wait_line(const std::string& exact,
                                         std::chrono::milliseconds within = std::chrono::seconds(10));
    // Sends the signal and waits for the process; returns its exit status (128 + signal when killed).
    int stop(int signal);
    // Waits for the process to end by itself.
    int wait(std::chrono::milliseconds within = std::chrono::seconds(20));
    // Number of open descriptors of the helper.
    std::size_t open_fds() const;

   private:
    void drain(std::chrono::milliseconds within);

    TempDir dir_;
    std::string socket_;
    pid_t pid_ = -1;
    tunnel::Fd err_;
    std::string partial_;
    std::vector<std::string> lines_;
    std::optional<int> status_;
};

// A connection to the helper made by a process running as `uid` (and gid =
// uid); the connected socket is handed to the test, so the helper sees that
// user's credentials.
tunnel::Fd connect_as(const std::string& path, uid_t uid);
// In a forked child: becomes `uid`, connects to the helper at `path`, sends
// the connected socket over `back`, waits until `hold` (when given) reads the
// end of file, and exits (2 when it could not become `uid`, 3 when it could
// not connect).
[[noreturn]] void connect_in_child(const std::string& path, uid_t uid, int back, int hold = -1);

// Gives `owner` (a user of its own, named "corvsub{owner}") the sub-uid
// range [first, first + count) in this mount namespace's /etc/subuid and
// /etc/passwd, by bind mounts undone when it goes.
class SubUids {
   public:
    SubUids(uid_t owner, uid_t first, uid_t count);
    ~SubUids();
    SubUids(const SubUids&) = delete;
    SubUids& operator=(const SubUids&) = delete;
    // Writes the file's text anew (in place, as an editor would).
    void rewrite(std::string_view text);

   private:
    TempDir dir_;
};

// Connections to the helper from the sub-uids first .. first + count - 1 of
// `owner`, in order: a process of `owner` makes a user namespace, has
// newuidmap map 0 .. count - 1 onto its range (as the real tool checks
// /etc/subuid), and connects once as each uid of it; the sockets are handed
// to the test.
std::vector<tunnel::Fd> connect_from_subuids(const std::string& path, uid_t owner, uid_t first, uid_t count);

// A reply as the client library received it, with its descriptors.
using Received = tunnel::client::Answer;

// Sends one message, optionally with a descriptor.
void send_bytes(const tunnel::Fd& socket, const tunnel::Bytes& bytes, int passed = -1);
// One request and its reply.
Received ask(const tunnel::Fd& socket, const tunnel::wire::Request& request, int passed = -1);
// Receives one message; nothing when the helper closed the connection or after `within`.
std::optional<Received> receive(const tunnel::Fd& socket, std::chrono::milliseconds within = std::chrono::seconds(10));

tunnel::wire::Request open_request(std::string name, const char* v4, const char* v6, std::uint16_t mtu = 1280);
tunnel::wire::Request routes_request(std::string name, std::vector<std::string> addresses);
tunnel::wire::Request close_request(std::string name);
// A name entry from address texts, with an IPv6 address when `v6` is given.
tunnel::names::NameEntry name_entry(const char* first, const char* second, const char* v4,
                                    std::optional<const char*> v6 = std::nullopt);
tunnel::wire::Request names_request(std::vector<tunnel::names::NameEntry> entries);

// A number of /proc/<pid>/status, such as "Threads:" or "VmRSS:" (in kB); 0 when missing.
std::size_t status_field(pid_t pid, std::string_view field);

// The name of the TUN device behind a descriptor (TUNGETIFF).
std::string tun_name(const tunnel::Fd& fd);

}  // namespace support
