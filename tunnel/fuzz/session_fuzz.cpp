// Client requests of several connections, some as raw bytes through the
// decoder and some built from small pools of names and addresses, through the
// sessions' handling and the device table over a host held in memory, with
// ends of connections, closed descriptors, maintenance passes, host failures
// and a moving clock in between. After every step the table must hold
// together: its indexes equal a recount, no address is used by two
// connections or by the host, and every published name stands for addresses
// that a live device routes.
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <span>

#include "session.hpp"
#include "table.hpp"
#include "table_check.hpp"

namespace {

using namespace std::chrono_literals;
using helper::Clock;
using helper::Grant;
using tunnel::Ipv4;
using tunnel::Ipv6;
using tunnel::wire::Request;

// The addresses host_net() reports as the host's own. The pools below hand them out too, so
// requests also ask for addresses that no device may have.
const Ipv4 HOST4 = Ipv4{{198, 18, 9, 9}};
const Ipv6 HOST6 = Ipv6{{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99}};

Ipv4 pool4(std::uint8_t i) {
    if (i % 9 == 8) return HOST4;
    return Ipv4{{198, 18, 0, static_cast<std::uint8_t>(1 + i % 9)}};
}
Ipv6 pool6(std::uint8_t i) {
    if (i % 9 == 8) return HOST6;
    return Ipv6{{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(1 + i % 9)}};
}

// The host in memory: links by name, a fixed snapshot, and failures the input turns on.
struct Host : helper::System {
    // Decides which devices count as live in check_table(): a device must be found here under its
    // name and with the same index.
    std::map<std::string, std::uint32_t> links;
    // Only ever counts up, so a link made again under an old name has another index than the one
    // before it.
    std::uint32_t next_index = 10;
    Clock::time_point clock = Clock::time_point{} + 1000s;
    // Each flag keeps its value until the input sets them all anew in the last kind of step. With
    // `stuck`, close() leaves the link in place.
    bool fail_allow = false, fail_revoke = false, fail_routes = false, fail_listing = false, stuck = false,
         fail_index = false;
    // Used modulo 3 by restore(), so the values 0 and 3 answer alike.
    std::uint8_t restore_answer = 0;

    // A link left behind by a stuck close() still holds its name, so opening that name again is
    // refused here.
    tunnel::Result<tunnel::Opened> open(const tunnel::DeviceSpec& spec) override {
        if (links.contains(spec.name))
            return tunnel::fail(tunnel::Kind::AlreadyExists, "a network device of that name exists");
        links[spec.name] = next_index++;
        return tunnel::Opened{tunnel::Fd{}, true};
    }
    // Returns nothing, so a stuck link shows only through a later ifindex() or open().
    void close(const std::string& name) override {
        if (!stuck) links.erase(name);
    }
    // Three outcomes to keep apart: an error when the index cannot be read, an empty optional when
    // there is no link, and the index itself.
    tunnel::Result<std::optional<std::uint32_t>> ifindex(const std::string& name) override {
        if (fail_index) return tunnel::fail(tunnel::Kind::Other, "cannot read the index");
        auto it = links.find(name);
        if (it == links.end()) return std::optional<std::uint32_t>();
        return std::optional<std::uint32_t>(it->second);
    }
    tunnel::Result<tunnel::host::HostNet> host_net() override {
        tunnel::host::HostNet net;
        net.v4_addrs = {HOST4};
        net.v6_addrs = {HOST6};
        return net;
    }
    tunnel::Status set_routes(const std::string&, std::span<const Ipv4>, std::span<const Ipv6>) override {
        if (fail_routes) return tunnel::fail(tunnel::Kind::Other, "ip failed");
        return {};
    }
    // The list is empty whatever set_routes() was given, as this host stores no routes.
    tunnel::Result<tunnel::Addresses> routes(const std::string&) override {
        if (fail_listing) return tunnel::fail(tunnel::Kind::Other, "ip failed");
        return tunnel::Addresses{};
    }
    tunnel::Result<tunnel::firewall::Allowed> allow(const std::string&) override {
        if (fail_allow) return tunnel::fail(tunnel::Kind::Other, "nft failed");
        return tunnel::firewall::Allowed{{}, tunnel::firewall::Applied::nft()};
    }
    // Here nullopt means success and a text tells what was left behind.
    std::optional<std::string> revoke(const std::string& name, tunnel::firewall::Applied) override {
        if (!fail_revoke) return std::nullopt;
        return fmt::format("firewall rule for {} not removed", name);
    }
    // One answer per grant, in the order of the grants, and the same outcome for all of them.
    std::vector<tunnel::firewall::Restored> restore(std::span<const Grant> grants) override {
        std::vector<tunnel::firewall::Restored> answers;
        for (const auto& g : grants) {
            switch (restore_answer % 3) {
                case 0: answers.push_back({g.device, false}); break;
                case 1: answers.push_back({g.device, true}); break;
                default: answers.push_back({g.device, tunnel::fail(tunnel::Kind::Other, "nft failed")});
            }
        }
        return answers;
    }
    // Moves only when a step of the input moves it, so the same input always runs the same way.
    Clock::time_point now() override { return clock; }
};

// Reads the input a byte at a time; past its end every byte is 0.
struct Input {
    std::span<const std::uint8_t> bytes;
    std::size_t at = 0;
    bool more() const { return at < bytes.size(); }
    std::uint8_t byte() { return at < bytes.size() ? bytes[at++] : 0; }
    // Gives fewer bytes when fewer are left. `at` never passes the end, so the subtraction cannot
    // wrap.
    std::span<const std::uint8_t> take(std::size_t n) {
        n = std::min(n, bytes.size() - at);
        auto part = bytes.subspan(at, n);
        at += n;
        return part;
    }
};

// `n` must be the number the session was built with: check_table() tells owners apart by it and
// drop_connection() is called with it.
struct Connection {
    std::uint64_t n;
    std::uint32_t uid;
    helper::Session session;
};

// Six names shared by all connections, so they also ask for each other's devices.
std::string device_name(std::uint8_t i) { return fmt::format("ctun{}", i % 6); }

void check(bool ok) {
    if (!ok) std::abort();
}

// prune() says what is due, run() does it and settle() hands the results back to the table, which
// needs that order. Without work there is nothing to settle.
void maintenance_pass(helper::Table& table) {
    const helper::Due due = table.prune();
    if (due.has_work()) table.settle(due.run());
    (void)table.take_notes();
}

// Collects, for each address, the connections that use it, whether as a device's own or as a
// route. The sets hold connections rather than devices, so two devices of one connection may share
// an address.
void check_table(const helper::Table& table, const Host& host, const tunnel::dns::Published& published) {
    check(!helper::TableCheck::indexes(table));
    std::map<Ipv4, std::set<std::uint64_t>> users4;
    std::map<Ipv6, std::set<std::uint64_t>> users6;
    for (const auto& [name, d] : helper::TableCheck::devices(table)) {
        users4[d.spec.v4].insert(d.owner);
        users6[d.spec.v6].insert(d.owner);
        for (const auto& a : d.routes4) users4[a].insert(d.owner);
        for (const auto& a : d.routes6) users6[a].insert(d.owner);
    }
    for (const auto& [a, owners] : users4) check(owners.size() == 1 && a != HOST4);
    for (const auto& [a, owners] : users6) check(owners.size() == 1 && a != HOST6);
    // While indexes cannot be read, a device whose link went is kept (and its names) until they can.
    if (host.fail_index) return;

    // The name alone is not enough: a link that went and came back under it has a new index, and
    // the old device must not pass for live.
    const auto live = [&](const helper::Device& d) {
        auto link = host.links.find(d.spec.name);
        return !d.doomed && link != host.links.end() && link->second == d.ifindex;
    };
    for (const auto& [name, addrs] : *published.get()) {
        bool routed = false;
        for (const auto& [device, d] : helper::TableCheck::devices(table)) {
            // The binary search relies on the table keeping its routes sorted. A name with both
            // addresses needs one device that routes both; two devices with one each do not do.
            if (!live(d) || !std::binary_search(d.routes4.begin(), d.routes4.end(), addrs.v4)) continue;
            if (addrs.v6 && !std::binary_search(d.routes6.begin(), d.routes6.end(), *addrs.v6)) continue;
            routed = true;
        }
        check(routed);
    }
}

// The low two bits of the first byte choose the request and the rest the device: 9 is a Routes
// request (9 % 4 = 1) for ctun2 (9 >> 2 = 2).
Request built(Input& in) {
    const std::uint8_t what = in.byte();
    switch (what % 4) {
        case 0: {
            // One byte picks both addresses: 0x23 gives HOST4 (35 % 9 = 8) and, from its high
            // half, the IPv6 address ending in 3.
            const std::uint8_t a = in.byte();
            return Request{Request::Open{tunnel::DeviceSpec{device_name(what >> 2), pool6(a >> 4), pool4(a), 1280}}};
        }
        case 1: {
            Request::Routes r{device_name(what >> 2), {}};
            // Up to five addresses, the top bit choosing the family. They go in as they come,
            // unsorted and with duplicates.
            for (std::uint8_t k = in.byte() % 6; k > 0; --k) {
                const std::uint8_t a = in.byte();
                if (a & 0x80)
                    r.routes.v6.push_back(pool6(a));
                else
                    r.routes.v4.push_back(pool4(a));
            }
            return Request{std::move(r)};
        }
        case 2: return Request{Request::Close{device_name(what >> 2)}};
        default: {
            static const char* const firsts[] = {"www", "mail", "a"};
            static const char* const seconds[] = {"office", "home"};
            Request::Names r;
            for (std::uint8_t k = in.byte() % 5; k > 0; --k) {
                const std::uint8_t a = in.byte(), b = in.byte();
                std::optional<Ipv6> v6;
                if (b & 0x80) v6 = pool6(b);
                r.entries.push_back(tunnel::names::NameEntry{firsts[a % 3], seconds[(a >> 2) % 2], pool4(b), v6});
            }
            return Request{std::move(r)};
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto owned = std::make_unique<Host>();
    // Taken before the pointer is moved into the table. The object itself stays where it is, so
    // the steps below can still change its clock and failures.
    Host& host = *owned;
    auto published = std::make_shared<tunnel::dns::Published>();
    helper::Table table(helper::Firewall::Managed, published, std::move(owned));
    // Four connections of three users; a connection that ends comes back with a new number.
    static constexpr std::uint32_t UIDS[] = {1000, 1000, 1001, 1002};
    std::uint64_t numbers = 0;
    std::vector<Connection> connections;
    // Braces evaluate their parts from left to right, so the session gets the number just counted
    // up. The first connection is 1.
    for (std::uint32_t uid : UIDS)
        connections.push_back(Connection{++numbers, uid, helper::Session(numbers, uid, uid)});

    Input in{{data, size}};
    for (int steps = 0; in.more() && steps < 400; ++steps) {
        // The low two bits choose the connection, the rest the kind of step: 22 is the third
        // connection (22 % 4 = 2) and the host's failures (22 >> 2 = 5).
        const std::uint8_t op = in.byte();
        Connection& c = connections[op % 4];
        switch ((op >> 2) % 6) {
            case 0:
            case 1: {
                std::optional<Request> request;
                if ((op >> 2) % 6 == 0) {
                    // A length byte, then that many raw bytes or what is left. If they do not
                    // decode, the request stays empty and the step changes nothing.
                    auto decoded = Request::decode(in.take(in.byte()));
                    if (decoded) request = std::move(*decoded);
                } else {
                    request = built(in);
                }
                if (!request) break;
                auto handled = c.session.handle(*request, host.clock, table, true);
                // Every request that decodes gets a line, refused or not.
                check(!handled.line.empty());
                (void)table.take_notes();
                break;
            }
            case 2:  // the client goes
                (void)table.drop_connection(c.n);
                // Comes after the drop, which needs the old number. The new number was never used
                // before, so nothing of the old connection can pass for the new one's.
                c = Connection{++numbers, c.uid, helper::Session(numbers, c.uid, c.uid)};
                break;
            case 3: {  // a client closes a device's descriptor, then a maintenance pass
                const std::string name = device_name(in.byte());
                // The link goes without the table being told, so the pass must find out by itself.
                // It has to run before check_table(), which accepts no published name whose device
                // has lost its link.
                if (in.byte() & 1) host.links.erase(name);
                maintenance_pass(table);
                break;
            }
            case 4:  // time passes
                // Between 0 and 5.1 seconds (255 * 20 ms), never backwards.
                host.clock += std::chrono::milliseconds(in.byte()) * 20;
                break;
            default: {  // the host starts or stops failing
                const std::uint8_t f = in.byte();
                // One byte sets every failure at once: 0x81 turns on fail_allow and fail_index and
                // turns the others off.
                host.fail_allow = f & 1;
                host.fail_revoke = f & 2;
                host.fail_routes = f & 4;
                host.fail_listing = f & 8;
                host.stuck = f & 16;
                host.restore_answer = (f >> 5) & 3;
                // Read before it is overwritten, to notice the change from failing to working:
                // from then on check_table() looks at the published names again, in this very
                // step.
                const bool was_failing = host.fail_index;
                host.fail_index = f & 0x80;
                // Indexes readable again: the next pass finds what went meanwhile.
                if (was_failing && !host.fail_index) maintenance_pass(table);
                break;
            }
        }
        // Steps that were refused or did nothing are checked too, as a failure must leave the
        // table as consistent as a success.
        check_table(table, host, *published);
    }
    (void)table.drop_all();
    return 0;
}
