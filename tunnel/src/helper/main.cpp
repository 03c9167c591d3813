// corvane-tunnel-helper: the privileged helper of the tunnel client.
#include <signal.h>
#include <unistd.h>

#include "serve.hpp"

int main(int argc, char** argv) {
    // A write to a closed socket or pipe is an error to handle, not the end of the process.
    ::signal(SIGPIPE, SIG_IGN);
    // Every line went out with its own write, so nothing is buffered; other threads
    // may still run, so no static destructor runs beneath them.
    ::_exit(serve::run(argc, argv));
}
