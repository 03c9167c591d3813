// The C interface of the client library: every argument checked, every
// outcome a code, nothing thrown across the boundary. A connection that lost
// step with the helper (a timeout, a reply that does not decode, the helper's
// end) is marked broken and answers CORVANE_E_CLOSED from then on.
#include <corvane-tunnel/client.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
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

// Turns calls from C into request and reply exchanges with the helper process, and turns whatever
// comes back into a code plus an optional filled error record. A call checks its pointers and
// limits first, then builds a wire request, sends it through one shared step and picks the reply
// apart by its type. The state that outlives a call is the connection and its broken flag, which
// is set when request and reply may no longer match and is not cleared again. Refusals leave the
// connection usable. Results that C callers keep are plain heap blocks, which go back through the
// matching free function.
struct corvane_client {
    explicit corvane_client(tunnel::client::Client c) : client(std::move(c)) {}
    tunnel::client::Client client;
    bool broken = false;
};

namespace {

namespace wire = tunnel::wire;
using tunnel::Kind;

// Used when the caller passes a timeout of 0, so 0 means thirty seconds here and not an endless
// wait.
constexpr unsigned DEFAULT_TIMEOUT_MS = 30000;
// What a helper that predates a request kind answers it with.
constexpr std::string_view UNKNOWN_KIND = "a request has an unknown kind";

// The longest prefix of `text` that fits `size` bytes with its NUL and ends on
// a character boundary.
void copy_text(char* out, std::size_t size, std::string_view text) {
    // One byte is kept for the NUL, so `size` must be at least 1; a size of 0 would wrap around.
    // Cutting "abc" plus a two-byte character (5 bytes) into 5 bytes starts at n = 4, finds a
    // continuation byte there, steps back to 3 and copies just "abc".
    std::size_t n = std::min(text.size(), size - 1);
    if (n < text.size())
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    // The source is a view and need not end in a NUL, so exactly n bytes are copied and the NUL is
    // added by hand.
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// Every field is reset before the new outcome goes in, so held counts and addresses from an
// earlier call cannot linger. A caller that adds details must do so after this returns. A NULL
// `error` is allowed, and the code comes back either way, which lets callers write `return
// report(...)`.
corvane_code report(corvane_error* error, corvane_code code, std::string_view text, int sys_errno = 0) {
    if (error != nullptr) {
        *error = corvane_error{};
        error->code = code;
        error->sys_errno = sys_errno;
        copy_text(error->text, sizeof error->text, text);
    }
    return code;
}

// Success goes through report as well, so a record reused across calls loses its old text and
// errno.
corvane_code ok(corvane_error* error) { return report(error, CORVANE_OK, ""); }

// Used for mistakes found on this side. It does not touch the broken flag, because nothing has
// been exchanged and the connection is still in step.
corvane_code argument(corvane_error* error, std::string_view text) { return report(error, CORVANE_E_ARGUMENT, text); }

// The errno of an error made from a system call: its text ends "(os error N)".
int errno_of(const tunnel::Error& e) {
    constexpr std::string_view mark = "(os error ";
    // The last mark is taken, since the text before it may hold anything. "No such file or
    // directory (os error 2)" gives 2, and a text without the mark or the closing bracket gives 0,
    // meaning no errno is known.
    const auto at = e.text.rfind(mark);
    if (at == std::string::npos || !e.text.ends_with(')')) return 0;
    int number = 0;
    const char* first = e.text.data() + at + mark.size();
    // Points at the closing bracket, where the number has to end. The mark itself holds no ')', so
    // this cannot lie before `first`.
    const char* last = e.text.data() + e.text.size() - 1;
    auto [ptr, ec] = std::from_chars(first, last, number);
    // The whole stretch up to the bracket must be digits: "(os error 2x)" stops parsing at the x
    // and gives 0 instead of 2.
    return ec == std::errc{} && ptr == last ? number : 0;
}

// A failure of the exchange itself: the connection can no longer be trusted.
corvane_code exchange_failed(corvane_client* c, const tunnel::Error& e, corvane_error* error) {
    // Set before any text is put together: joining strings can throw, guarded would then return
    // CORVANE_E_MEMORY, and the connection must already be marked by that point. After a timeout
    // the late reply could otherwise be read as the answer to the next request.
    c->broken = true;
    switch (e.kind) {
        case Kind::UnexpectedEof:
        case Kind::BrokenPipe:
        case Kind::ConnectionReset:
        case Kind::NotConnected: return report(error, CORVANE_E_CLOSED, "the helper closed the connection");
        case Kind::InvalidData:
            return report(error, CORVANE_E_BAD_REPLY, "the helper's reply does not decode: " + e.text);
        // A timeout shows up as WouldBlock, so the caller gets EAGAIN and can tell it from other
        // system errors by sys_errno.
        case Kind::WouldBlock: return report(error, CORVANE_E_SYSTEM, "the helper did not answer in time", EAGAIN);
        default: {
            const int number = errno_of(e);
            // CORVANE_E_SYSTEM goes out with a nonzero errno, so EIO stands in when the text
            // carries no number.
            return report(error, CORVANE_E_SYSTEM, e.text, number != 0 ? number : EIO);
        }
    }
}

// Maps the kind inside a decoded refusal, not a failure of the connection. TimedOut in a refusal
// therefore means the helper is limiting requests and becomes CORVANE_E_LIMITED, while the local
// timeout is handled in exchange_failed. Kinds without a code of their own, such as Other, end up
// as CORVANE_E_REFUSED.
corvane_code refusal_code(Kind kind) {
    switch (kind) {
        case Kind::InvalidInput: return CORVANE_E_INVALID;
        case Kind::AlreadyExists: return CORVANE_E_EXISTS;
        case Kind::PermissionDenied: return CORVANE_E_PERMISSION;
        case Kind::NotFound: return CORVANE_E_NOT_FOUND;
        case Kind::TimedOut: return CORVANE_E_LIMITED;
        case Kind::Unsupported: return CORVANE_E_UNSUPPORTED;
        default: return CORVANE_E_REFUSED;
    }
}

// A reply that is neither the wanted one nor a refusal: out of step.
corvane_code unexpected(corvane_client* c, corvane_error* error) {
    // A reply of the wrong type suggests that replies and requests are no longer paired, so later
    // calls must not use this connection.
    c->broken = true;
    return report(error, CORVANE_E_BAD_REPLY, "the helper answered with another kind of reply");
}

// Passes on the helper's own wording, cut to the size of the error text. The connection stays
// usable because a refusal is a proper answer to the request.
corvane_code refused(const wire::Reply::Refused& r, corvane_error* error) {
    return report(error, refusal_code(r.kind), r.message);
}

// Sends the request and takes the reply, or reports why not.
corvane_code exchange(corvane_client* c, const wire::Request& request, tunnel::client::Answer& answer,
                      corvane_error* error) {
    // The one gate for the broken flag. Calls that talk to the helper come through here, so a
    // broken connection is answered without sending anything, though only after the argument
    // checks have passed.
    if (c->broken) return report(error, CORVANE_E_CLOSED, "the connection is closed after an earlier failure");
    auto got = c->client.call(request);
    if (!got) return exchange_failed(c, got.error(), error);
    // The answer also owns the descriptors that came with the reply. Those the caller does not
    // release are closed when its local answer goes out of scope.
    answer = std::move(*got);
    return CORVANE_OK;
}

// Looks at no more than 256 bytes, one more than the longest label, so a label that is too long is
// noticed without reading it to its end. A 256-byte label gives size 256 and fails the check, and
// one of 255 passes.
std::string_view checked_text(const char* text) { return std::string_view(text, ::strnlen(text, 256)); }

// Must run before the name is used to build a request, because making a string from NULL is
// undefined. The scan stops one byte past the limit: a 16-byte name is refused however much
// follows, and an empty name passes on to the helper.
corvane_code check_device(const char* name, corvane_error* error) {
    if (name == nullptr) return argument(error, "the device name is NULL");
    if (::strnlen(name, CORVANE_DEVICE_NAME_MAX + 1) > CORVANE_DEVICE_NAME_MAX)
        return argument(error, "a device name is at most 15 bytes");
    return CORVANE_OK;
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
    // An exception must not unwind into C callers. Reporting from the handlers needs no memory of
    // its own, because the text is copied into the caller's record.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return report(error, CORVANE_E_MEMORY, "out of memory", ENOMEM);
    } catch (...) {
        return report(error, CORVANE_E_MEMORY, "out of memory", ENOMEM);
    }
}

template <class T>
T* allocate_array(std::size_t count) {
    // An empty list is a null pointer with count 0. Callers must therefore check the count before
    // they take null for a failed allocation.
    if (count == 0) return nullptr;
    // The block comes from calloc because the free functions below release it with free; memory
    // from new[] would not match.
    return static_cast<T*>(std::calloc(count, sizeof(T)));
}

// The header's default is the helper's.
static_assert(std::string_view(CORVANE_DEFAULT_SOCKET) == tunnel::seqpacket::DEFAULT_PATH);

}  // namespace

extern "C" {

// `*client` is null after every failure, since it is cleared first and set only once the
// connection stands. A NULL path selects the default socket.
corvane_code corvane_connect(const char* path, unsigned timeout_ms, corvane_client** client, corvane_error* error) {
    if (client == nullptr) return argument(error, "the client pointer is NULL");
    *client = nullptr;
    return guarded(error, [&]() -> corvane_code {
        const std::string_view where = path != nullptr ? std::string_view(path) : CORVANE_DEFAULT_SOCKET;
        const auto timeout = std::chrono::milliseconds(timeout_ms != 0 ? timeout_ms : DEFAULT_TIMEOUT_MS);
        auto connected = tunnel::client::Client::connect(where, timeout);
        if (!connected) {
            const auto& e = connected.error();
            // InvalidInput without an errno means the path itself was rejected, such as one that
            // is too long, so it is the caller's mistake. With an errno it came from a system call
            // and is reported as CORVANE_E_SYSTEM.
            if (e.kind == Kind::InvalidInput && errno_of(e) == 0) return argument(error, e.text);
            const int number = errno_of(e);
            return report(error, CORVANE_E_SYSTEM, "cannot reach the helper at " + std::string(where) + ": " + e.text,
                          number != 0 ? number : EIO);
        }
        *client = new corvane_client(std::move(*connected));
        return ok(error);
    });
}

// Deleting a null pointer does nothing, so NULL is accepted. The client must not be used
// afterwards, and neither must the descriptor taken from corvane_client_fd.
void corvane_disconnect(corvane_client* client) { delete client; }

// The descriptor still belongs to the client, so the caller must not close it. The cast is there
// because socket() cannot be called on a const client.
int corvane_client_fd(const corvane_client* client) {
    if (client == nullptr) return -1;
    return const_cast<corvane_client*>(client)->client.socket().fd();
}

corvane_code corvane_open(corvane_client* client, const corvane_device_spec* spec, int* device_fd, int* ipv6_flag,
                          corvane_error* error) {
    // Checked ahead of the rest so that the descriptor can be set to -1 before any other failure
    // returns. A caller can then rely on -1 whatever went wrong.
    if (device_fd == nullptr) return argument(error, "the descriptor pointer is NULL");
    *device_fd = -1;
    if (client == nullptr) return argument(error, "the client is NULL");
    if (spec == nullptr) return argument(error, "the device spec is NULL");
    if (auto bad = check_device(spec->name, error); bad != CORVANE_OK) return bad;
    return guarded(error, [&]() -> corvane_code {
        const tunnel::DeviceSpec wanted{spec->name, ipv6(spec->v6), ipv4(spec->v4), spec->mtu};
        tunnel::client::Answer answer;
        if (auto failed = exchange(client, wire::Request{wire::Request::Open{wanted}}, answer, error);
            failed != CORVANE_OK)
            return failed;
        if (const auto* r = std::get_if<wire::Reply::Refused>(&answer.reply.value)) return refused(*r, error);
        // For a new device, addresses held by someone else are a failure, while corvane_routes
        // treats the same reply as a partial success.
        if (const auto* h = std::get_if<wire::Reply::Held>(&answer.reply.value)) {
            // Must come before the held fields are filled, because report clears the whole record.
            report(error, CORVANE_E_HELD, tunnel::held_text(h->held));
            if (error != nullptr) {
                // The counts are the full numbers, but the arrays hold at most
                // CORVANE_ERROR_HELD_MAX entries each. A reader must stop at the smaller of the
                // two.
                error->held_v4_count = h->held.v4.size();
                error->held_v6_count = h->held.v6.size();
                for (std::size_t i = 0; i < h->held.v4.size() && i < CORVANE_ERROR_HELD_MAX; ++i)
                    error->held_v4[i] = c_ipv4(h->held.v4[i]);
                for (std::size_t i = 0; i < h->held.v6.size() && i < CORVANE_ERROR_HELD_MAX; ++i)
                    error->held_v6[i] = c_ipv6(h->held.v6[i]);
            }
            return CORVANE_E_HELD;
        }
        const auto* created = std::get_if<wire::Reply::Created>(&answer.reply.value);
        if (created == nullptr) return unexpected(client, error);
        // Both too few and too many descriptors count as a broken exchange. The ones that did
        // arrive are still owned by the answer and are closed with it.
        if (answer.fds.size() != 1) {
            client->broken = true;
            return report(error, CORVANE_E_BAD_REPLY, "the helper's created reply came without exactly one descriptor");
        }
        // The outputs are written only once the reply has passed all checks. Releasing the
        // descriptor comes after them, as from then on the caller has to close it.
        if (ipv6_flag != nullptr) *ipv6_flag = created->ipv6 ? 1 : 0;
        *device_fd = answer.fds[0].release();
        return ok(error);
    });
}

corvane_code corvane_routes(corvane_client* client, const char* device, const corvane_ipv4* v4, size_t v4_count,
                            const corvane_ipv6* v6, size_t v6_count, corvane_withheld** withheld,
                            corvane_error* error) {
    // Cleared before the other checks, so a null result means either a failure or that nothing was
    // withheld; the code tells which.
    if (withheld != nullptr) *withheld = nullptr;
    if (client == nullptr) return argument(error, "the client is NULL");
    if (auto bad = check_device(device, error); bad != CORVANE_OK) return bad;
    if ((v4 == nullptr && v4_count != 0) || (v6 == nullptr && v6_count != 0))
        return argument(error, "an address list is NULL but its count is not 0");
    // Subtracting instead of adding keeps huge counts from wrapping around, and the first test
    // makes sure the subtraction cannot go below zero. With 1500 IPv4 routes there is room for 500
    // more, so 600 IPv6 routes are refused.
    if (v4_count > CORVANE_ROUTES_MAX || v6_count > CORVANE_ROUTES_MAX - v4_count)
        return argument(error, "a device holds at most 2000 routes");
    return guarded(error, [&]() -> corvane_code {
        wire::Request::Routes routes{device, {}};
        routes.routes.v4.reserve(v4_count);
        routes.routes.v6.reserve(v6_count);
        for (std::size_t i = 0; i < v4_count; ++i) routes.routes.v4.push_back(ipv4(v4[i]));
        for (std::size_t i = 0; i < v6_count; ++i) routes.routes.v6.push_back(ipv6(v6[i]));
        tunnel::client::Answer answer;
        if (auto failed = exchange(client, wire::Request{std::move(routes)}, answer, error); failed != CORVANE_OK)
            return failed;
        if (const auto* r = std::get_if<wire::Reply::Refused>(&answer.reply.value)) return refused(*r, error);
        if (std::holds_alternative<wire::Reply::Done>(answer.reply.value)) return ok(error);
        // Held here means the request was carried out except for the listed addresses, so the call
        // returns CORVANE_OK and hands over the list. A caller that passes NULL for `withheld` is
        // not told about them.
        const auto* h = std::get_if<wire::Reply::Held>(&answer.reply.value);
        if (h == nullptr) return unexpected(client, error);
        if (withheld == nullptr) return ok(error);
        auto* out = static_cast<corvane_withheld*>(std::calloc(1, sizeof(corvane_withheld)));
        corvane_ipv4* out4 = allocate_array<corvane_ipv4>(h->held.v4.size());
        corvane_ipv6* out6 = allocate_array<corvane_ipv6>(h->held.v6.size());
        // All three blocks are tried before any is checked. One test then covers every mix of
        // failures, since free accepts null, and an empty list with a null array is not counted as
        // a failure.
        if (out == nullptr || (out4 == nullptr && !h->held.v4.empty()) || (out6 == nullptr && !h->held.v6.empty())) {
            std::free(out);
            std::free(out4);
            std::free(out6);
            return report(error, CORVANE_E_MEMORY, "out of memory", ENOMEM);
        }
        for (std::size_t i = 0; i < h->held.v4.size(); ++i) out4[i] = c_ipv4(h->held.v4[i]);
        for (std::size_t i = 0; i < h->held.v6.size(); ++i) out6[i] = c_ipv6(h->held.v6[i]);
        *out = corvane_withheld{h->held.v4.size(), out4, h->held.v6.size(), out6};
        *withheld = out;
        return ok(error);
    });
}

// The arrays are separate blocks and have to go before the struct that points to them.
void corvane_withheld_free(corvane_withheld* withheld) {
    if (withheld == nullptr) return;
    std::free(withheld->v4);
    std::free(withheld->v6);
    std::free(withheld);
}

corvane_code corvane_close(corvane_client* client, const char* device, corvane_error* error) {
    if (client == nullptr) return argument(error, "the client is NULL");
    if (auto bad = check_device(device, error); bad != CORVANE_OK) return bad;
    return guarded(error, [&]() -> corvane_code {
        tunnel::client::Answer answer;
        if (auto failed = exchange(client, wire::Request{wire::Request::Close{device}}, answer, error);
            failed != CORVANE_OK)
            return failed;
        if (const auto* r = std::get_if<wire::Reply::Refused>(&answer.reply.value)) return refused(*r, error);
        // Done is the only success for a close; a Held reply here counts as out of step.
        if (!std::holds_alternative<wire::Reply::Done>(answer.reply.value)) return unexpected(client, error);
        return ok(error);
    });
}

corvane_code corvane_names(corvane_client* client, const corvane_name* names, size_t count, int* answering,
                           corvane_error* error) {
    if (client == nullptr) return argument(error, "the client is NULL");
    if (names == nullptr && count != 0) return argument(error, "the name list is NULL but its count is not 0");
    if (count > CORVANE_NAMES_MAX) return argument(error, "a connection publishes at most 256 names");
    // The labels are checked in full before anything is built, so one bad label refuses the whole
    // list and nothing is sent.
    for (std::size_t i = 0; i < count; ++i) {
        if (names[i].first == nullptr || names[i].second == nullptr) return argument(error, "a label is NULL");
        if (checked_text(names[i].first).size() > CORVANE_LABEL_MAX ||
            checked_text(names[i].second).size() > CORVANE_LABEL_MAX)
            return argument(error, "a label is longer than 255 bytes");
    }
    return guarded(error, [&]() -> corvane_code {
        wire::Request::Names request;
        request.entries.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            tunnel::NameEntry e{names[i].first, names[i].second, ipv4(names[i].v4), std::nullopt};
            // The IPv6 address is optional: without has_v6 the entry keeps nullopt and the bytes
            // in v6 are ignored.
            if (names[i].has_v6) e.v6 = ipv6(names[i].v6);
            request.entries.push_back(std::move(e));
        }
        tunnel::client::Answer answer;
        if (auto failed = exchange(client, wire::Request{std::move(request)}, answer, error); failed != CORVANE_OK)
            return failed;
        if (const auto* r = std::get_if<wire::Reply::Refused>(&answer.reply.value)) return refused(*r, error);
        const auto* named = std::get_if<wire::Reply::Named>(&answer.reply.value);
        if (named == nullptr) return unexpected(client, error);
        if (answering != nullptr) *answering = named->answering ? 1 : 0;
        return ok(error);
    });
}

corvane_code corvane_list(corvane_client* client, corvane_listing** listing, corvane_error* error) {
    if (listing == nullptr) return argument(error, "the listing pointer is NULL");
    *listing = nullptr;
    if (client == nullptr) return argument(error, "the client is NULL");
    return guarded(error, [&]() -> corvane_code {
        tunnel::client::Answer answer;
        if (auto failed = exchange(client, wire::Request{wire::Request::List{}}, answer, error); failed != CORVANE_OK)
            return failed;
        if (const auto* r = std::get_if<wire::Reply::Refused>(&answer.reply.value)) {
            // Kind and text must both match exactly, because Other is also used for general
            // refusals. If the wording differed, the reply would come out as CORVANE_E_REFUSED and
            // the connection would not be marked broken.
            if (r->kind == Kind::Other && r->message == UNKNOWN_KIND) {
                client->broken = true;  // the helper ends the session after it
                return report(error, CORVANE_E_NO_LIST, "this helper does not support List");
            }
            return refused(*r, error);
        }
        const auto* l = std::get_if<wire::Reply::Listed>(&answer.reply.value);
        if (l == nullptr) return unexpected(client, error);
        auto* out = static_cast<corvane_listing*>(std::calloc(1, sizeof(corvane_listing)));
        corvane_device_info* devices = allocate_array<corvane_device_info>(l->devices.size());
        // A listing without devices is valid: count is 0, the array is null, and that is not an
        // allocation failure.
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
            copy_text(o.name, sizeof o.name, d.name);
            o.uid = d.uid;
            o.connection = d.connection;
            o.v4 = c_ipv4(d.v4);
            o.v6 = c_ipv6(d.v6);
            o.mtu = d.mtu;
            o.ipv6 = d.ipv6 ? 1 : 0;
            // A plain cast, so wire::Mark and corvane_firewall must give their values the same
            // numbers. Anyone who changes one of them must change the other.
            o.firewall = static_cast<corvane_firewall>(d.mark);
            o.routes4 = d.routes4;
            o.routes6 = d.routes6;
            o.names = d.names;
        }
        *listing = out;
        return ok(error);
    });
}

// Device names are stored inside the entries, so freeing the array and the listing releases
// everything.
void corvane_listing_free(corvane_listing* listing) {
    if (listing == nullptr) return;
    std::free(listing->devices);
    std::free(listing);
}

corvane_code corvane_parse_ipv4(const char* text, corvane_ipv4* address) {
    if (text == nullptr || address == nullptr) return CORVANE_E_ARGUMENT;
    auto a = tunnel::parse_ipv4(checked_text(text));
    // On failure `*address` keeps its earlier contents, so the code has to be checked before the
    // address is used.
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
    // These functions take no error record, so running out of memory is visible only in the
    // returned code.
    return guarded(nullptr, [&]() -> corvane_code {
        const std::string s = tunnel::to_string(ipv4(*address));
        // The NUL counts too: "fd00:1::7" has 9 characters and needs 10 bytes. If the buffer is
        // too small nothing is written to it, not even a shortened text.
        if (s.size() + 1 > size) return CORVANE_E_ARGUMENT;
        std::memcpy(text, s.c_str(), s.size() + 1);
        return CORVANE_OK;
    });
}

corvane_code corvane_format_ipv6(const corvane_ipv6* address, char* text, size_t size) {
    if (address == nullptr || text == nullptr) return CORVANE_E_ARGUMENT;
    return guarded(nullptr, [&]() -> corvane_code {
        const std::string s = tunnel::to_string(ipv6(*address));
        if (s.size() + 1 > size) return CORVANE_E_ARGUMENT;
        std::memcpy(text, s.c_str(), s.size() + 1);
        return CORVANE_OK;
    });
}

// The texts are constants that the caller must not free. There is no default case, so compilers
// that check enum switches can point out a missing code, and a number outside the enum reaches the
// last return.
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
    return "unknown code";
}

const char* corvane_version(void) { return CORVANE_CLIENT_VERSION; }

}  // extern "C"
