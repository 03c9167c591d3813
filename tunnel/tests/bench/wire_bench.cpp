// The codec on the largest messages the limits allow: a full route request,
// a full name request, and a refusal that lists ROUTES_MAX held addresses.
#include <benchmark/benchmark.h>

#include "wire.hpp"
#include "library_support.hpp"

namespace {

using tunnel::wire::Reply;
using tunnel::wire::Request;

tunnel::Ipv4 v4(std::uint32_t i) { return support::ipv4_of(0xC6120000u + i); }
// Puts i into the last two octets, high byte first, so values up to 65535 give distinct addresses:
// 999 gives fd00::3e7.
tunnel::Ipv6 v6(std::uint32_t i) {
    tunnel::Ipv6 a{};
    a.octets[0] = 0xfd;
    a.octets[14] = static_cast<std::uint8_t>(i >> 8);
    a.octets[15] = static_cast<std::uint8_t>(i);
    return a;
}

void decode_routes(benchmark::State& state) {
    Request::Routes routes{"ctun0", {}};
    for (std::uint32_t i = 0; i < 1000; ++i) routes.routes.v4.push_back(v4(i));
    for (std::uint32_t i = 0; i < 1000; ++i) routes.routes.v6.push_back(v6(i));
    // Encoded once, before the timed loop, so the figure is for decoding alone.
    const auto bytes = Request::encode(Request{routes}).value();
    for (auto _ : state) benchmark::DoNotOptimize(Request::decode(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(decode_routes);

void decode_names(benchmark::State& state) {
    Request::Names names;
    // 256 entries are the most a names request may carry, and each has both an IPv4 and an IPv6
    // address.
    for (std::uint32_t i = 0; i < 256; ++i)
        names.entries.push_back({"host-" + std::to_string(i), "office-network", v4(i), v6(i)});
    const auto bytes = Request::encode(Request{names}).value();
    for (auto _ : state) benchmark::DoNotOptimize(Request::decode(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(decode_names);

void encode_held(benchmark::State& state) {
    Reply::Held held;
    // 1000 IPv4 and 1000 IPv6 addresses share the one limit of 2000.
    for (std::uint32_t i = 0; i < 1000; ++i) held.held.v4.push_back(v4(i));
    for (std::uint32_t i = 0; i < 1000; ++i) held.held.v6.push_back(v6(i));
    const Reply reply{held};
    for (auto _ : state) benchmark::DoNotOptimize(Reply::encode(reply));
}
BENCHMARK(encode_held);

}  // namespace
