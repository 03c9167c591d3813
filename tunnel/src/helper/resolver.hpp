// The resolver keeper: the "names" thread that keeps the DNS listeners at
// 127.83.72.1 port 53 and systemd-resolved's settings for the dummy link in
// place, and says once, not every cycle, what stands in the way.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "addr.hpp"
#include "dns.hpp"
#include "listen.hpp"
#include "resolved.hpp"

namespace helper {

inline constexpr tunnel::Ipv4 LISTEN_ADDRESS = tunnel::resolved::DUMMY_ADDRESS;
inline constexpr std::uint16_t LISTEN_PORT = 53;

// Pauses after a step.
inline constexpr std::chrono::seconds PAUSE_LOOK{3};      // set up, first miss, failed check
inline constexpr std::chrono::seconds PAUSE_BIND{10};     // binding failed
inline constexpr std::chrono::seconds PAUSE_OFF_BUS{30};  // systemd-resolved is not on the bus
inline constexpr std::chrono::seconds PAUSE_ALONE{3600};  // --no-resolved, listeners running

using Flag = std::shared_ptr<std::atomic<bool>>;

// Whether the keeper's first step is over: its line written, systemd-resolved
// set up for the dummy link or the reason why not said.
class FirstStep {
   public:
    void done();
    // True once done, false when `within` passed first.
    [[nodiscard]] bool wait(std::chrono::milliseconds within);

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
};

class Keeper {
   public:
    Keeper(std::shared_ptr<const tunnel::dns::Published> published, Flag answering, bool use_resolved);
    // Releases the listeners it holds, so the port is free again.
    ~Keeper();
    Keeper(const Keeper&) = delete;
    Keeper& operator=(const Keeper&) = delete;

    // One cycle; the pause before the next.
    [[nodiscard]] std::chrono::seconds step();

   private:
    // The tests' view of the listeners and the link's state.
    friend struct KeeperProbe;

    // Makes sure the listeners run; whether they do.
    [[nodiscard]] bool bind();
    // Writes the line unless it is the last one said.
    void say(std::string line);
    void release();

    std::optional<std::string> link_state_;
    std::optional<std::string> said_;
    std::shared_ptr<const tunnel::dns::Published> published_;
    Flag answering_;
    std::optional<tunnel::listen::Listeners> listeners_;
    std::uint32_t missed_ = 0;
    bool use_resolved_;
};

// Starts the "names" thread for the life of the process; the flag says
// whether systemd-resolved is set up to send ".corvane" to us (false at first,
// and for ever when the thread cannot start). `first`, if given, is done
// after the first step, or at once when the thread cannot start.
[[nodiscard]] Flag keep(std::shared_ptr<const tunnel::dns::Published> published, bool use_resolved,
                        std::shared_ptr<FirstStep> first = nullptr);

}  // namespace helper
