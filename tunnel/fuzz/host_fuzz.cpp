// Every parser of ip output, sysfs text and the /proc tables on arbitrary
// text, and the reader of the kernel's routing messages on arbitrary bytes:
// none may crash, and what they return keeps the shapes callers trust.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "host.hpp"
#include "link.hpp"
#include "linux.hpp"
#include "netlink.hpp"
#include "text.hpp"

namespace {

void check(bool holds) {
    if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tunnel;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    for (const auto& pair : link::parse_local_v4(text)) {
        check(!pair.link.ends_with(':'));
        check(pair.link.find_first_of(" \t\n") == std::string::npos);
    }
    const auto listed = link::parse_listed(text);
    for (const auto& a : listed.v4) check(parse_ipv4(to_string(a)) == a);
    for (const auto& a : listed.v6) check(parse_ipv6(to_string(a)) == a);
    (void)link::shows_dummy(text);
    (void)link::parse_ifindex(text);
    (void)link::parse_flags(text);
    (void)link::v6_enabled(text);
    (void)parse_u32(text, 10);
    (void)parse_u32(text, 16);
    (void)linux::failure(text, "ip -batch");

    std::vector<std::string> lines;
    for (const auto line : tunnel::lines(text)) lines.emplace_back(line);
    for (const auto& route : host::parse_route(lines)) check(route.length >= 1 && route.length <= 32);
    (void)host::parse_if_inet6(lines);
    for (const auto& route : host::parse_ipv6_route(lines)) check(route.length >= 1 && route.length <= 128);

    netlink::Reader reader(ByteView(data, size));
    netlink::Message message;
    std::size_t count = 0;
    while (reader.next(message)) {
        check(message.name.size() <= size);
        check(message.devices.size() <= size);
        check(message.members.size() <= size);
        ++count;
    }
    check(count <= size / 16);

    // The same bytes cut short, as a receive slot too small for them cuts a
    // datagram: the walk stays inside the cut and finds no more messages.
    if (size > 0) {
        const std::size_t cut = size - 1 - data[0] % size;
        netlink::Reader cut_reader(ByteView(data, cut));
        std::size_t cut_count = 0;
        while (cut_reader.next(message)) ++cut_count;
        check(cut_count <= count);
    }
    return 0;
}
