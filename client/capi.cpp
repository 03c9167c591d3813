// The C interface of the client library over the typed calls of
// tunnel::client::Client: every pointer checked here, every outcome a code
// through one map, nothing thrown across the boundary. A connection that lost
// step with the helper (a timeout, a bad reply, the helper's end) is given up
// by the client and answers CORVANE_E_CLOSED from then on.
#include <corvane-tunnel/client.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client.hpp"
#include "seqpacket.hpp"
#include "wire.hpp"

// The opaque handle a C caller holds. corvane_connect creates it with `new` around a connected
// client moved into it, the request functions work through its `client` member, and
// corvane_disconnect deletes it, so one handle stands for one connection to the helper.
struct corvane_client {
    explicit corvane_client(tunnel::client::Client c) : client(std::move(c)) {}
    tunnel::client::Client client;
};

namespace {

namespace wire = tunnel::wire;
using tunnel::Kind;

// Taken by corvane_connect when the caller passes a timeout of 0, so 0 means 30 seconds here and
// not "do not wait".
constexpr unsigned DEFAULT_TIMEOUT_MS = 30000;

// The longest prefix of `text` that fits `size` bytes with its NUL and ends on
// a character boundary.
void copy_text(char* out, std::size_t size, std::string_view text) {
    // One byte is kept back for the NUL, so `size` has to be at least 1: with 0 the subtraction
    // would wrap round and the bound would be lost.
    std::size_t n = std::min(text.size(), size - 1);
    // Only a cut text is looked at, because `text[n]` is the first byte left out and lies past the
    // end when all of it fits. A byte of the form 10xxxxxx there means the cut falls inside a
    // character. With "aé" (61 C3 A9) and a size of 3, n starts at 2, sees A9, steps back to 1,
    // sees C3 and stops, so "a" is copied.
    if (n < text.size())
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// Fills the caller's error struct if there is one and hands `code` back, so that a function can
// report and return in one statement. The struct is cleared first, which removes held addresses or
// an errno left from an earlier call.
corvane_code report(corvane_error* error, corvane_code code, std::string_view text, int sys_errno = 0) {
    if (error != nullptr) {
        *error = corvane_error{};
        error->code = code;
        error->sys_errno = sys_errno;
        copy_text(error->text, sizeof error->text, text);
    }
    return code;
}

// Success goes through report() as well, so a reused error struct reads CORVANE_OK with an empty
// text and not the last failure.
corvane_code ok(corvane_error* error) { return report(error, CORVANE_OK, ""); }

// For mistakes found in this layer before the client is called; sys_errno stays 0.
corvane_code argument(corvane_error* error, std::string_view text) { return report(error, CORVANE_E_ARGUMENT, text); }

// The one map from why a call failed to the code a C caller sees.
corvane_code code_of(const tunnel::client::Failure& f) {
    using tunnel::client::Cause;
    // There is no default here, so that a compiler can warn when a new cause has no case. The
    // inner switch does have one, because a kind without a code of its own is still a refusal.
    switch (f.cause) {
        case Cause::Refused:
            switch (f.error.kind) {
                case Kind::InvalidInput: return CORVANE_E_INVALID;
                case Kind::AlreadyExists: return CORVANE_E_EXISTS;
                case Kind::PermissionDenied: return CORVANE_E_PERMISSION;
                case Kind::NotFound: return CORVANE_E_NOT_FOUND;
                // This is the helper's refusal of too frequent requests, not a wait that ran out.
                // That one is Cause::TimedOut below and becomes CORVANE_E_SYSTEM.
                case Kind::TimedOut: return CORVANE_E_LIMITED;
                case Kind::Unsupported: return CORVANE_E_UNSUPPORTED;
                default: return CORVANE_E_REFUSED;
            }
        case Cause::Held: return CORVANE_E_HELD;
        case Cause::Argument: return CORVANE_E_ARGUMENT;
        case Cause::Closed: return CORVANE_E_CLOSED;
        case Cause::BadReply: return CORVANE_E_BAD_REPLY;
        case Cause::Unsupported: return CORVANE_E_NO_LIST;
        case Cause::TimedOut:
        case Cause::System: return CORVANE_E_SYSTEM;
    }
    // Reached only by a value that matches no case above; the function must still return a code.
    return CORVANE_E_SYSTEM;
}

// Turns a failed client call into the code and the filled error struct, adding what report() does
// not take: an errno for system failures and the addresses in use.
corvane_code failed(const tunnel::client::Failure& f, corvane_error* error) {
    using tunnel::client::Cause;
    const corvane_code code = code_of(f);
    int number = 0;
    // A timeout shares CORVANE_E_SYSTEM with real system errors, so EAGAIN is what lets a caller
    // tell it apart.
    if (f.cause == Cause::TimedOut) number = EAGAIN;
    // A system failure that carries no number gets EIO, since a sys_errno of 0 would look like no
    // error at all.
    if (f.cause == Cause::System) number = f.error.os != 0 ? f.error.os : EIO;
    // This must come before the held addresses are written, because report() clears the whole
    // struct.
    report(error, code, f.error.text, number);
    if (error != nullptr && f.error.held) {
        const auto& held = *f.error.held;
        // The counts are the full ones, while the copies below stop at CORVANE_ERROR_HELD_MAX. A
        // reader of the arrays has to stop at the smaller of the two.
        error->held_v4_count = held.v4.size();
        error->held_v6_count = held.v6.size();
        for (std::size_t i = 0; i < held.v4.size() && i < CORVANE_ERROR_HELD_MAX; ++i)
            std::memcpy(error->held_v4[i].octets, held.v4[i].octets.data(), 4);
        for (std::size_t i = 0; i < held.v6.size() && i < CORVANE_ERROR_HELD_MAX; ++i)
            std::memcpy(error->held_v6[i].octets, held.v6[i].octets.data(), 16);
    }
    return code;
}

// A C string read no further than `limit` bytes past what any field takes,
// so that an unterminated buffer is not run through.
std::string_view checked_text(const char* text, std::size_t limit = 256) {
    // The view points into the caller's memory and copies nothing, and `text` must not be NULL,
    // which strnlen does not accept. A device name of 300 characters comes out as 256, still far
    // too long, so the cut cannot turn it into a valid name.
    return std::string_view(text, ::strnlen(text, limit));
}

tunnel::Ipv4 ipv4(const corvane_ipv4& a) {
    tunnel::Ipv4 out;
    std::memcpy(out.octets.data(), a.octets, 4);
    return out;
}
tunnel::Ipv6 ipv6(const corvane_ipv6& a) {
    tunnel::Ipv6 out;
    std::memcpy(out.octets.data(), a.octets, 16);
    return out;
}
corvane_ipv4 c_ipv4(const tunnel::Ipv4& a) {
    corvane_ipv4 out;
    std::memcpy(out.octets, a.octets.data(), 4);
    return out;
}
corvane_ipv6 c_ipv6(const tunnel::Ipv6& a) {
    corvane_ipv6 out;
    std::memcpy(out.octets, a.octets.data(), 16);
    return out;
}

// Runs `body`; what the standard library throws (only allocation can) becomes
// a code here.
template <class Body>
corvane_code guarded(corvane_error* error, Body&& body) {
    // The body's own code passes through unchanged. `error` may be nullptr, as in the format
    // functions, and then only the code remains.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return report(error, CORVANE_E_MEMORY, "out of memory", ENOMEM);
    } catch (...) {
        // Any other exception ends here too, since a C caller has no means to catch one.
        return report(error, CORVANE_E_MEMORY, "out of memory", ENOMEM);
    }
}

// Zeroed memory for a C array, released later with std::free. NULL has two meanings here, nothing
// asked for or no memory, so callers compare it with whether their list is empty.
template <class T>
T* allocate_array(std::size_t count) {
    if (count == 0) return nullptr;
    return static_cast<T*>(std::calloc(count, sizeof(T)));
}

// Every public constant of the header is the one of the code it stands for.
static_assert(std::string_view(CORVANE_DEFAULT_SOCKET) == tunnel::seqpacket::DEFAULT_PATH);
static_assert(CORVANE_DEVICE_NAME_MAX == tunnel::DEVICE_NAME_MAX);
static_assert(CORVANE_ROUTES_MAX == tunnel::ROUTES_MAX);
static_assert(CORVANE_NAMES_MAX == tunnel::names::NAMES_MAX);
static_assert(CORVANE_LABEL_MAX == tunnel::names::LABEL_MAX);
// Strictly greater, so that the terminating NUL has room after the longest refusal.
static_assert(CORVANE_TEXT_MAX > wire::REFUSED_TEXT_MAX, "a refusal's whole text fits corvane_error");
static_assert(CORVANE_ERROR_HELD_MAX >= 2, "an open conflicts with at most its two addresses");
// These four equalities are what allows corvane_list to cast a known mark straight to
// corvane_firewall.
static_assert(CORVANE_FIREWALL_NONE == static_cast<int>(wire::Mark::None));
static_assert(CORVANE_FIREWALL_FIREWALLD == static_cast<int>(wire::Mark::Firewalld));
static_assert(CORVANE_FIREWALL_NFT == static_cast<int>(wire::Mark::Nft));
static_assert(CORVANE_FIREWALL_IPTABLES == static_cast<int>(wire::Mark::Iptables));
// The value for "unknown" must not be a real mark, or a caller could not tell the two apart.
static_assert(!wire::mark_known(static_cast<wire::Mark>(CORVANE_FIREWALL_UNKNOWN)));
static_assert(CORVANE_E_INVALID == wire::refusal_byte(Kind::InvalidInput));
static_assert(CORVANE_E_EXISTS == wire::refusal_byte(Kind::AlreadyExists));
static_assert(CORVANE_E_PERMISSION == wire::refusal_byte(Kind::PermissionDenied));
static_assert(CORVANE_E_NOT_FOUND == wire::refusal_byte(Kind::NotFound));
static_assert(CORVANE_E_LIMITED == wire::refusal_byte(Kind::TimedOut));
static_assert(CORVANE_E_UNSUPPORTED == wire::refusal_byte(Kind::Unsupported));
// sizeof counts the NUL: 30 characters of groups and colons, 15 of dotted IPv4 and 1 for the end
// make 46.
static_assert(CORVANE_ADDRESS_TEXT_MAX == sizeof "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255");
// The version macros are the project's.
static_assert(std::string_view(CORVANE_VERSION) == CORVANE_CLIENT_VERSION);
static_assert(CORVANE_VERSION_MAJOR == CORVANE_CLIENT_VERSION_MAJOR &&
              CORVANE_VERSION_MINOR == CORVANE_CLIENT_VERSION_MINOR &&
              CORVANE_VERSION_PATCH == CORVANE_CLIENT_VERSION_PATCH);

}  // namespace

extern "C" {

// On any failure after the first check `*client` is NULL, so the caller can pass it to
// corvane_disconnect either way. A NULL `path` selects the default socket; an empty one does not
// and is passed on as it is.
corvane_code corvane_connect(const char* path, unsigned timeout_ms, corvane_client** client, corvane_error* error) {
    if (client == nullptr) return argument(error, "the client pointer is NULL");
    *client = nullptr;
    return guarded(error, [&]() -> corvane_code {
        // Long enough to tell a path that is too long from one that fits.
        const std::string_view where = path != nullptr ? checked_text(path, 4096) : CORVANE_DEFAULT_SOCKET;
        const auto timeout = std::chrono::milliseconds(timeout_ms != 0 ? timeout_ms : DEFAULT_TIMEOUT_MS);
        auto connected = tunnel::client::Client::connect(where, timeout);
        // `connected` owns the connection until it is moved into the handle, so a failed
        // allocation there destroys it on the way out.
        if (!connected) return failed(connected.error(), error);
        *client = new corvane_client(std::move(*connected));
        return ok(error);
    });
}

// NULL is accepted, as `delete` ignores it. The handle must not be used or disconnected again
// afterwards.
void corvane_disconnect(corvane_client* client) { delete client; }

int corvane_client_fd(const corvane_client* client) {
    if (client == nullptr) return -1;
    // The descriptor is lent: the client goes on using it, so the caller must not close it. The
    // cast only gets past a const handle to reach socket(); nothing is changed.
    return const_cast<corvane_client*>(client)->client.socket().fd();
}

// Creates a device and hands its descriptor to the caller, who then has to close it. `*device_fd`
// is set to -1 before the other checks, so failures after that point leave -1 there, while
// `*ipv6_flag` is written only on success.
corvane_code corvane_open(corvane_client* client, const corvane_device_spec* spec, int* device_fd, int* ipv6_flag,
                          corvane_error* error) {
    if (device_fd == nullptr) return argument(error, "the descriptor pointer is NULL");
    *device_fd = -1;
    if (client == nullptr) return argument(error, "the client is NULL");
    if (spec == nullptr) return argument(error, "the device spec is NULL");
    if (spec->name == nullptr) return argument(error, "the device name is NULL");
    return guarded(error, [&]() -> corvane_code {
        // The order differs from the C struct, which has the IPv4 address first. The two address
        // types are distinct, so a swap would not compile.
        const tunnel::DeviceSpec wanted{std::string(checked_text(spec->name)), ipv6(spec->v6), ipv4(spec->v4),
                                        spec->mtu};
        auto opened = client->client.open(wanted);
        if (!opened) return failed(opened.error(), error);
        // The flag is optional. The descriptor is released only after this, when nothing is left
        // that can fail, so it cannot get lost between the two owners.
        if (ipv6_flag != nullptr) *ipv6_flag = opened->ipv6 ? 1 : 0;
        *device_fd = opened->fd.release();
        return ok(error);
    });
}

// Sends a device's routes and returns those the helper held back. The limit is tested by
// subtraction because a sum could wrap: counts of 1 and SIZE_MAX would add up to 0 and pass.
corvane_code corvane_routes(corvane_client* client, const char* device, const corvane_ipv4* v4, size_t v4_count,
                            const corvane_ipv6* v6, size_t v6_count, corvane_withheld** withheld,
                            corvane_error* error) {
    if (withheld != nullptr) *withheld = nullptr;
    if (client == nullptr) return argument(error, "the client is NULL");
    if (device == nullptr) return argument(error, "the device name is NULL");
    // A NULL list with a count of 0 is valid and stands for no routes of that family.
    if ((v4 == nullptr && v4_count != 0) || (v6 == nullptr && v6_count != 0))
        return argument(error, "an address list is NULL but its count is not 0");
    // Before anything is copied: the count alone decides.
    if (v4_count > CORVANE_ROUTES_MAX || v6_count > CORVANE_ROUTES_MAX - v4_count)
        return argument(error, "a request names more than ROUTES_MAX routes");
    return guarded(error, [&]() -> corvane_code {
        std::vector<tunnel::Ipv4> routes4;
        std::vector<tunnel::Ipv6> routes6;
        routes4.reserve(v4_count);
        routes6.reserve(v6_count);
        for (std::size_t i = 0; i < v4_count; ++i) routes4.push_back(ipv4(v4[i]));
        for (std::size_t i = 0; i < v6_count; ++i) routes6.push_back(ipv6(v6[i]));
        auto held = client->client.routes(checked_text(device), routes4, routes6);
        if (!held) return failed(held.error(), error);
        // Withheld routes are not a failure. A caller that passed no pointer gets plain success,
        // and a NULL `*withheld` after success means that none were held back.
        if (withheld == nullptr || held->empty()) return ok(error);
        // All three allocations are made before one common check, which works because free()
        // accepts NULL for those that failed.
        auto* out = static_cast<corvane_withheld*>(std::calloc(1, sizeof(corvane_withheld)));
        corvane_ipv4* out4 = allocate_array<corvane_ipv4>(held->v4.size());
        corvane_ipv6* out6 = allocate_array<corvane_ipv6>(held->v6.size());
        // By now the helper has answered, so running out of memory here loses the list of withheld
        // routes but does not undo the request.
        if (out == nullptr || (out4 == nullptr && !held->v4.empty()) || (out6 == nullptr && !held->v6.empty())) {
            std::free(out);
            std::free(out4);
            std::free(out6);
            return report(error, CORVANE_E_MEMORY, "out of memory", ENOMEM);
        }
        for (std::size_t i = 0; i < held->v4.size(); ++i) out4[i] = c_ipv4(held->v4[i]);
        for (std::size_t i = 0; i < held->v6.size(); ++i) out6[i] = c_ipv6(held->v6[i]);
        *out = corvane_withheld{held->v4.size(), out4, held->v6.size(), out6};
        *withheld = out;
        return ok(error);
    });
}

// Both arrays go before the struct that holds their pointers. An array of a family with no
// withheld routes is NULL, which free() accepts.
void corvane_withheld_free(corvane_withheld* withheld) {
    if (withheld == nullptr) return;
    std::free(withheld->v4);
    std::free(withheld->v6);
    std::free(withheld);
}

corvane_code corvane_close(corvane_client* client, const char* device, corvane_error* error) {
    if (client == nullptr) return argument(error, "the client is NULL");
    if (device == nullptr) return argument(error, "the device name is NULL");
    return guarded(error, [&]() -> corvane_code {
        auto closed = client->client.close(checked_text(device));
        if (!closed) return failed(closed.error(), error);
        return ok(error);
    });
}

corvane_code corvane_names(corvane_client* client, const corvane_name* names, size_t count, int* answering,
                           corvane_error* error) {
    if (client == nullptr) return argument(error, "the client is NULL");
    if (names == nullptr && count != 0) return argument(error, "the name list is NULL but its count is not 0");
    if (count > CORVANE_NAMES_MAX) return argument(error, "a request names more than NAMES_MAX names");
    // Both labels are checked here because checked_text would read through a NULL. The count was
    // limited just before, so this loop is bounded too.
    for (std::size_t i = 0; i < count; ++i)
        if (names[i].first == nullptr || names[i].second == nullptr) return argument(error, "a label is NULL");
    return guarded(error, [&]() -> corvane_code {
        std::vector<tunnel::names::NameEntry> entries;
        entries.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            tunnel::names::NameEntry e{std::string(checked_text(names[i].first)),
                                       std::string(checked_text(names[i].second)), ipv4(names[i].v4), std::nullopt};
            // `v6` holds no meaningful address unless `has_v6` is set; without it the entry keeps
            // std::nullopt.
            if (names[i].has_v6) e.v6 = ipv6(names[i].v6);
            entries.push_back(std::move(e));
        }
        auto named = client->client.names(entries);
        if (!named) return failed(named.error(), error);
        if (answering != nullptr) *answering = *named ? 1 : 0;
        return ok(error);
    });
}

// Copies the client's listing into plain C memory, one block for the header and one for the
// devices, which corvane_listing_free releases. `*listing` is set only once everything is filled
// in, so a failure leaves it NULL.
corvane_code corvane_list(corvane_client* client, corvane_listing** listing, corvane_error* error) {
    if (listing == nullptr) return argument(error, "the listing pointer is NULL");
    *listing = nullptr;
    if (client == nullptr) return argument(error, "the client is NULL");
    return guarded(error, [&]() -> corvane_code {
        auto l = client->client.list();
        if (!l) return failed(l.error(), error);
        auto* out = static_cast<corvane_listing*>(std::calloc(1, sizeof(corvane_listing)));
        corvane_device_info* devices = allocate_array<corvane_device_info>(l->devices.size());
        // With no devices the array is NULL and that is not an error; `count` is then 0.
        if (out == nullptr || (devices == nullptr && !l->devices.empty())) {
            std::free(out);
            std::free(devices);
            return report(error, CORVANE_E_MEMORY, "out of memory", ENOMEM);
        }
        out->answering = l->answering ? 1 : 0;
        out->every_user = l->everyone ? 1 : 0;
        out->pending = l->pending;
        out->count = l->devices.size();
        out->devices = devices;
        for (std::size_t i = 0; i < l->devices.size(); ++i) {
            const auto& d = l->devices[i];
            auto& o = devices[i];
            copy_text(o.name, sizeof o.name, d.name);  // the client checked it fits
            o.uid = d.uid;
            o.connection = d.connection;
            o.v4 = c_ipv4(d.v4);
            o.v6 = c_ipv6(d.v6);
            o.mtu = d.mtu;
            o.ipv6 = d.ipv6 ? 1 : 0;
            // A mark this library does not know, such as 7 from a newer helper, becomes
            // CORVANE_FIREWALL_UNKNOWN, so a C caller does not meet an enum value its header
            // lacks.
            o.firewall = wire::mark_known(d.mark) ? static_cast<corvane_firewall>(d.mark) : CORVANE_FIREWALL_UNKNOWN;
            o.routes4 = d.routes4;
            o.routes6 = d.routes6;
            o.names = d.names;
        }
        *listing = out;
        return ok(error);
    });
}

// The device array goes first, as its pointer is read from the struct.
void corvane_listing_free(corvane_listing* listing) {
    if (listing == nullptr) return;
    std::free(listing->devices);
    std::free(listing);
}

// There is no error struct, so a NULL pointer and a malformed text give the same code. `*address`
// is written only on success.
corvane_code corvane_parse_ipv4(const char* text, corvane_ipv4* address) {
    if (text == nullptr || address == nullptr) return CORVANE_E_ARGUMENT;
    auto a = tunnel::parse_ipv4(checked_text(text));
    if (!a) return CORVANE_E_ARGUMENT;
    *address = c_ipv4(*a);
    return CORVANE_OK;
}

corvane_code corvane_parse_ipv6(const char* text, corvane_ipv6* address) {
    if (text == nullptr || address == nullptr) return CORVANE_E_ARGUMENT;
    auto a = tunnel::parse_ipv6(checked_text(text));
    if (!a) return CORVANE_E_ARGUMENT;
    *address = c_ipv6(*a);
    return CORVANE_OK;
}

corvane_code corvane_format_ipv4(const corvane_ipv4* address, char* text, size_t size) {
    if (address == nullptr || text == nullptr) return CORVANE_E_ARGUMENT;
    // Building the string may allocate, hence the guard; without an error struct only
    // CORVANE_E_MEMORY itself reaches the caller.
    return guarded(nullptr, [&]() -> corvane_code {
        const std::string s = tunnel::to_string(ipv4(*address));
        if (s.size() + 1 > size) return CORVANE_E_ARGUMENT;
        std::memcpy(text, s.c_str(), s.size() + 1);
        return CORVANE_OK;
    });
}

corvane_code corvane_format_ipv6(const corvane_ipv6* address, char* text, size_t size) {
    if (address == nullptr || text == nullptr) return CORVANE_E_ARGUMENT;
    return guarded(nullptr, [&]() -> corvane_code {
        const std::string s = tunnel::to_string(ipv6(*address));
        // A buffer of CORVANE_ADDRESS_TEXT_MAX bytes has room for the longest textual form and its
        // NUL.
        if (s.size() + 1 > size) return CORVANE_E_ARGUMENT;
        std::memcpy(text, s.c_str(), s.size() + 1);
        return CORVANE_OK;
    });
}

// The texts are string literals, so the caller must not free them and may keep the pointer.
const char* corvane_code_text(corvane_code code) {
    switch (code) {
        case CORVANE_OK: return "ok";
        case CORVANE_E_INVALID: return "refused: invalid input";
        case CORVANE_E_EXISTS: return "refused: already exists";
        case CORVANE_E_PERMISSION: return "refused: permission denied";
        case CORVANE_E_NOT_FOUND: return "refused: not found";
        case CORVANE_E_LIMITED: return "refused: too many requests in a second";
        case CORVANE_E_UNSUPPORTED: return "refused: unsupported";
        case CORVANE_E_REFUSED: return "refused";
        case CORVANE_E_HELD: return "refused: addresses in use";
        case CORVANE_E_ARGUMENT: return "invalid argument";
        case CORVANE_E_SYSTEM: return "system error";
        case CORVANE_E_CLOSED: return "connection closed";
        case CORVANE_E_BAD_REPLY: return "bad reply";
        case CORVANE_E_NO_LIST: return "the helper does not support List";
        case CORVANE_E_MEMORY: return "out of memory";
    }
    // C code can pass any integer as a corvane_code, so this line has to exist although each
    // listed code returns above.
    return "unknown code";
}

const char* corvane_version(void) { return CORVANE_CLIENT_VERSION; }

}  // extern "C"
