// The device table: the helper's one record of the tunnel devices it made, who
// owns them, their routes, firewall allowances and names, and the clean-up that
// could not finish inside a request. One mutex outside guards all of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "addr.hpp"
#include "error.hpp"
#include "fd.hpp"
#include "nametable.hpp"
#include "system.hpp"
#include "table_index.hpp"
#include "wire.hpp"

namespace helper {

using Clock = std::chrono::steady_clock;

// A withdrawal of a removed device's allowance that failed and is tried again.
struct Unrevoked {
    std::string name;
    tunnel::firewall::Applied applied{};
    Clock::time_point due;
    std::uint32_t attempts = 0;
};

// What an open hands to the client's session: the device, and how the
// firewall lets its traffic through.
struct Handover : tunnel::Opened {
    tunnel::firewall::Allowed allowed;
};

struct RouteChange {
    bool changed = false;
    tunnel::Held withheld;
};

// What a maintenance pass found to do, and what came of it once done.
struct Outcome {
    std::vector<std::pair<Grant, bool>> revoked;
    std::vector<std::pair<Grant, tunnel::Result<bool>>> restored;
    bool released = false;  // a persistent device nobody held was let go
};

struct Due {
    std::vector<std::string> reaped;
    std::vector<Grant> to_revoke;
    std::vector<Grant> to_restore;
    // Devices whose client may have made them persistent and then closed them.
    std::vector<std::string> to_release;
    System* system = nullptr;

    [[nodiscard]] bool has_work() const { return !to_revoke.empty() || !to_restore.empty() || !to_release.empty(); }
    // Runs the firewall programs and looks at the devices' persistence; called
    // without the table's lock.
    [[nodiscard]] Outcome run() const;
};

// Whether the table opens the host firewall for its devices (--no-firewall
// leaves it alone).
enum class Firewall : bool { LeftAlone, Managed };

struct TableCheck;

// The table has no lock of its own: its owner holds one around every call.
// `key` is the number of a connection, `uid` its user.
class Table {
   public:
    // Over the host itself.
    Table(Firewall firewall, std::shared_ptr<tunnel::dns::Published> published);
    // Over `system` in the host's place.
    Table(Firewall firewall, std::shared_ptr<tunnel::dns::Published> published, std::unique_ptr<System> system);
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    // A device for the connection: the rules, the user's limit and the addresses
    // others hold are checked, then it is made and let through the firewall.
    // The limit counts the devices of `account` (the owner of a sub-uid; `uid` itself when not given).
    [[nodiscard]] tunnel::Result<Handover> open(std::uint64_t key, std::uint32_t uid, const tunnel::DeviceSpec& spec,
                                                std::optional<std::uint32_t> account = std::nullopt);
    // Deletes a device the connection opened; an error when its link stays (it is kept and tried again).
    [[nodiscard]] tunnel::Status close(std::uint64_t key, const std::string& name);
    // Makes the device's routes the requested set, less the addresses the host or another connection uses.
    [[nodiscard]] tunnel::Result<RouteChange> set_routes(std::uint64_t key, const std::string& name,
                                                         std::span<const tunnel::Ipv4> v4,
                                                         std::span<const tunnel::Ipv6> v6);
    // Replaces the connection's published names; how many were kept and skipped.
    [[nodiscard]] tunnel::Result<tunnel::NameCounts> set_names(std::uint64_t key,
                                                               std::span<const tunnel::names::NameEntry> entries);
    // What `uid` may see of the table: every device for uid 0, else only the
    // devices `uid` owns (and no pending count), with connections numbered
    // among its own, in no particular order. Only copies and counts.
    [[nodiscard]] tunnel::wire::Reply::Listed list(std::uint32_t uid) const;

    // Forgets the connection's names and deletes its devices; the names of the deleted links.
    std::vector<std::string> drop_connection(std::uint64_t key);
    // The same for every connection, as the helper stops.
    std::vector<std::string> drop_all();

    // The maintenance pass is prune, Due::run without the lock, then settle.
    // Reaps, then takes out the firewall work that is due: failed withdrawals
    // to try again and the allowances to check.
    [[nodiscard]] Due prune();
    // Records what came of the work: withdrawals done or put off, allowances
    // put back, and devices let go (reaped here, with a note each).
    void settle(const Outcome& outcome);

    // The notes gathered since they were last taken, in order; the list is left empty.
    [[nodiscard]] std::vector<std::string> take_notes() { return std::exchange(notes_, {}); }

   private:
    friend struct TableCheck;

    // Tries the doomed devices' deletion again, then removes the devices whose
    // link is gone (their client closed it); the names of those removed.
    // When none was removed, `kept` (if given) gets the links' states it
    // read, one per device in the table's order, for the rest of the request.
    std::vector<std::string> reap(std::vector<tunnel::Result<bool>>* kept = nullptr);
    // Publishes the names from the devices as they are now; every change of devices or routes does it.
    void publish();

    // The device if the connection opened it, else the refusal.
    [[nodiscard]] tunnel::Result<Device*> owned(std::uint64_t key, const std::string& name);
    // Deletes the devices' links and removes their entries; a device whose link
    // stays is doomed and kept. The names of the links deleted.
    std::vector<std::string> remove_devices(std::span<const std::string> names);
    // Removes the entry, from the indexes too, and withdraws its allowance
    // (queued for another try when that fails); the link is not touched.
    void remove(const std::string& name);
    // Which of the firewall's records this pass looks at: firewalld's zone,
    // the nft rules. Records the looks as taken.
    struct Looks {
        bool zone = false;
        bool rules = false;
    };
    [[nodiscard]] Looks looks_due(Clock::time_point now);
    // Queues a failed withdrawal for another try, once per name and allowance.
    void queue_revoke(const std::string& name, tunnel::firewall::Applied applied);

    [[nodiscard]] tunnel::Result<bool> link_state(const Device& device) const;
    [[nodiscard]] static tunnel::Result<bool> same_link(const Device& device,
                                                        tunnel::Result<std::optional<std::uint32_t>> index);
    [[nodiscard]] std::vector<tunnel::Result<bool>> link_states() const;
    [[nodiscard]] std::size_t position(const std::string& name) const;
    // Whether the link is there; one that cannot be looked at counts as there,
    // and is noted once until it can be looked at again.
    bool link_exists_noting(const Device& device);
    bool link_exists_noting(const Device& device, tunnel::Result<bool> state);
    static bool live(const Device& device, const tunnel::Result<bool>& state);
    void insert(Device device);
    void reread_routes(const std::string& name);
    void set_device_routes(Device& device, std::vector<tunnel::Ipv4> routes4, std::vector<tunnel::Ipv6> routes6);
    struct Views {
        std::vector<tunnel::DeviceView> live;
        std::vector<tunnel::DeviceView> all;
        std::vector<const Device*> live_devices;  // those of `live`, in its order
    };
    // From the links' states as `link_states` gave them, one per device.
    Views views(std::vector<tunnel::Result<bool>> states) const;
    void publish(std::vector<tunnel::Result<bool>> states);
    void published(Views views);

    DeviceIndex devices_;
    tunnel::NameTable names_;
    std::vector<std::string> notes_;
    std::vector<Unrevoked> unrevoked_;
    std::optional<Clock::time_point> last_pass_;
    std::optional<Clock::time_point> last_check_;
    // The ruleset's generation when firewalld's zone, and when the nft
    // rules, were last looked at.
    std::optional<std::uint32_t> checked_generation_;
    std::optional<std::uint32_t> rules_generation_;
    std::unordered_set<std::string> failing_;
    // Devices whose link could not be looked at; noted once until it can be.
    std::unordered_set<std::string> unreadable_;
    Firewall firewall_;
    std::unique_ptr<System> system_;

    // Whether a device came, went, changed its routes or was doomed since the
    // name table last published, and which devices were live then: with
    // neither changed, a name request has only its own names judged.
    bool unpublished_change_ = true;
    std::vector<const Device*> published_live_;

    // The links' states as last looked at, one per device in the order of
    // `devices_`, good while neither the host's count of link changes nor
    // the set of devices has moved since.
    struct SeenLinks {
        std::uint64_t link_changes = 0;
        std::uint64_t membership_changes = 0;
        std::vector<bool> states;
        bool known = false;
    };
    mutable SeenLinks seen_links_;
};

}  // namespace helper
