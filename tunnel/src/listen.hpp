// The DNS listeners: the responder on one UDP socket and one TCP listening
// socket of the same address and port, each served by a thread of its own,
// answering from the zone the name table last published.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>

#include "addr.hpp"
#include "dns.hpp"
#include "error.hpp"
#include "fd.hpp"

namespace tunnel::listen {

inline constexpr std::size_t TCP_CONNECTIONS_MAX = 32;
inline constexpr int TCP_MESSAGES_MAX = 16;
inline constexpr std::size_t TCP_MESSAGE_MAX = 4096;
// A TCP connection that has waited this long for a whole query (since it
// began or since its last answer) may lose its slot to a new connection
// when every slot is taken; one that sends its queries sooner never does.
inline constexpr std::chrono::milliseconds TCP_IN_TIME{500};

// The running UDP and TCP threads. Dropped without `release`, they go on.
class Listeners {
   public:
    Listeners(std::shared_ptr<std::atomic<bool>> stop, std::thread udp, std::thread tcp);
    Listeners(Listeners&&) = default;
    Listeners& operator=(Listeners&&) = delete;
    ~Listeners();

    // Stops both threads and waits for them: the address and port are free
    // when it returns. Connections still open end by their own deadlines.
    void release() &&;

   private:
    std::shared_ptr<std::atomic<bool>> stop_;
    std::thread udp_;
    std::thread tcp_;
};

// Binds both sockets and starts their threads ("dns-udp", "dns-tcp"). On an
// error nothing is left behind.
[[nodiscard]] Result<Listeners> start(std::shared_ptr<const dns::Published> published, Ipv4 address,
                                      std::uint16_t port);

// Fills the whole buffer from a connected socket before the deadline: TimedOut
// once it has passed, UnexpectedEof when the peer closes, or the error of the
// receive (WouldBlock when it timed out).
[[nodiscard]] Status read_within(const Fd& socket, std::span<std::uint8_t> buffer,
                                 std::chrono::steady_clock::time_point deadline);

}  // namespace tunnel::listen
