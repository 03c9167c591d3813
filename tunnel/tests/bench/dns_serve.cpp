// The DNS listeners as a program for load tests: serves names
// host{0..N-1}.load.corvane on the given address and port until SIGINT or
// SIGTERM.   dns_serve ADDRESS PORT NAMES
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "listen.hpp"

int main(int argc, char** argv) {
    using namespace tunnel;
    if (argc != 4) {
        std::fprintf(stderr, "usage: dns_serve ADDRESS PORT NAMES\n");
        return 2;
    }
    auto address = parse_ipv4(argv[1]);
    if (!address) return 2;
    const int port = std::atoi(argv[2]);
    const int names = std::atoi(argv[3]);

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    auto published = std::make_shared<Published>();
    dns::Zone zone;
    for (int i = 0; i < names; ++i)
        zone.emplace("host" + std::to_string(i) + ".load.corvane",
                     dns::Addrs{Ipv4::from_value(0xC6120000u + static_cast<std::uint32_t>(i)), std::nullopt});
    published->set(std::move(zone));
    auto listeners = listen(published, *address, static_cast<std::uint16_t>(port));
    if (!listeners) {
        std::fprintf(stderr, "dns_serve: %s\n", listeners.error().text.c_str());
        return 1;
    }
    int signal = 0;
    sigwait(&stop, &signal);
    std::move(*listeners).release();
    return 0;
}
