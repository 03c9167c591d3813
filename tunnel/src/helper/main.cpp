// corvane-tunnel-helper: the privileged helper of the tunnel client.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include "serve.hpp"

int main(int argc, char** argv) {
    // One allocator arena for all threads: each session thread's own arena
    // would keep the peak of its biggest request (a route request's texts
    // and lists) resident for as long as the helper runs, 64 times over.
    // Small allocations still go through each thread's cache without a lock.
    ::mallopt(M_ARENA_MAX, 1);
    // Each Open and Close reads the whole nft listing (about 300 KB at 512
    // devices) into buffers of up to a few hundred KB that are gone again by
    // its reply. By default the arena gave such memory back at each free
    // (or mapped it afresh) and every request faulted it in again, a cost
    // that grew with the devices others hold. Up to this much free memory
    // at the top of the arena stays mapped, and blocks below the mapping
    // threshold come from the arena, so later requests reuse the pages.
    ::mallopt(M_MMAP_THRESHOLD, 2 * 1024 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
    // A write to a closed socket or pipe is an error to handle, not the end of the process.
    ::signal(SIGPIPE, SIG_IGN);
    // Every line went out with its own write, so nothing is buffered; other threads
    // may still run, so no static destructor runs beneath them.
    ::_exit(helper::run(argc, argv));
}
