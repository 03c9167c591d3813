// Control messages are the first thing a hostile local user controls: any
// bytes must decode to a request or a protocol error, and whatever decodes
// must survive encoding and decoding again unchanged.
#include <cstdint>
#include <cstdlib>

#include "wire.hpp"

using tunnel::wire::Reply;
using tunnel::wire::Request;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const tunnel::ByteView bytes(data, size);
    if (auto request = Request::decode(bytes)) {
        if (const auto* routes = std::get_if<Request::Routes>(&request->value))
            if (routes->routes.size() > tunnel::ROUTES_MAX) std::abort();
        if (const auto* names = std::get_if<Request::Names>(&request->value))
            if (names->entries.size() > tunnel::names::NAMES_MAX) std::abort();
        auto again = Request::encode(*request);
        if (!again) std::abort();
        auto back = Request::decode(*again);
        if (!back || !(*back == *request)) std::abort();
    } else if (request.error().kind != tunnel::Kind::InvalidData) {
        std::abort();
    }
    // The client's direction reads what a helper (or an impostor) answers.
    if (auto reply = Reply::decode(bytes)) {
        auto back = Reply::decode(Reply::encode(*reply));
        if (!back) std::abort();
    }
    return 0;
}
