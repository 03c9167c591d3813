// corvane-tunnel-helper: the privileged helper of the tunnel client.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "log.hpp"
#include "options.hpp"
#include "seqpacket.hpp"

namespace {

// Serving as far as it goes yet: the socket bound and open to every user
// until SIGTERM or SIGINT.
int serve_socket(const helper::Options& options) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    if (int e = pthread_sigmask(SIG_BLOCK, &signals, nullptr); e != 0) {
        tunnel::log_line("signals not blocked: " + tunnel::os_error(e).text);
        return 1;
    }
    const std::string shown = tunnel::lossy_utf8(options.socket_path);
    auto listener = tunnel::seqpacket::Listener::bind(options.socket_path);
    if (!listener) {
        tunnel::log_line("cannot listen at " + shown + ": " + listener.error().text);
        return 1;
    }
    if (::chmod(options.socket_path.c_str(), 0666) != 0) {
        tunnel::log_line("cannot listen at " + shown + ": " + tunnel::os_error(errno).text);
        return 1;
    }
    tunnel::log_line("listening at " + shown);
    int signal = 0;
    while (sigwait(&signals, &signal) != 0) {
    }
    ::unlink(options.socket_path.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A write to a closed socket or pipe is an error to handle, not the end of the process.
    ::signal(SIGPIPE, SIG_IGN);
    auto options = helper::parse_options(argc, argv);
    if (!options) {
        tunnel::log_raw(options.error());
        return 2;
    }
    if (options->sweep_only) return 0;
    return serve_socket(*options);
}
