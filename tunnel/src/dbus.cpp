#include "dbus.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "fd.hpp"

namespace tunnel::dbus {

namespace {

constexpr std::uint8_t PATH = 1, INTERFACE = 2, MEMBER = 3, ERROR_NAME = 4, REPLY_SERIAL = 5, DESTINATION = 6,
                       SIGNATURE = 8;
constexpr int DEPTH_MAX = 32;
constexpr std::size_t FIXED_HEADER = 16;

Error malformed() { return make_error(Kind::InvalidData, "the bus sent a message this helper does not read"); }

std::size_t alignment(char type) {
    switch (type) {
        case 'n':
        case 'q': return 2;
        case 'b':
        case 'i':
        case 'u':
        case 'h':
        case 's':
        case 'o':
        case 'a': return 4;
        case 'x':
        case 't':
        case 'd':
        case '(':
        case '{': return 8;
        default: return 1;
    }
}

bool basic(char type) { return std::string_view("ybnqiuxtdhsog").find(type) != std::string_view::npos; }

std::size_t complete_type_at(std::string_view signature, int depth) {
    if (signature.empty() || depth > DEPTH_MAX) return 0;
    const char c = signature[0];
    if (basic(c) || c == 'v') return 1;
    if (c == 'a') {
        const std::size_t inner = complete_type_at(signature.substr(1), depth + 1);
        return inner == 0 ? 0 : 1 + inner;
    }
    if (c == '(' || c == '{') {
        const char close = c == '(' ? ')' : '}';
        std::size_t at = 1, members = 0;
        while (at < signature.size() && signature[at] != close) {
            if (c == '{' && members == 0 && !basic(signature[at])) return 0;
            const std::size_t inner = complete_type_at(signature.substr(at), depth + 1);
            if (inner == 0) return 0;
            at += inner;
            ++members;
        }
        if (at >= signature.size() || members == 0 || (c == '{' && members != 2)) return 0;
        return at + 1;
    }
    return 0;
}

void header_field(Writer& w, std::uint8_t code, char type, std::string_view value) {
    w.align(8);
    w.u8(code);
    w.signature(std::string_view(&type, 1));
    if (type == 'g')
        w.signature(value);
    else
        w.string(value);
}

}  // namespace

void Writer::align(std::size_t n) {
    while (out_.size() % n != 0) out_.push_back(0);
}

void Writer::u32(std::uint32_t v) {
    align(4);
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void Writer::u64(std::uint64_t v) {
    align(8);
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void Writer::string(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
    out_.push_back(0);
}

void Writer::signature(std::string_view s) {
    out_.push_back(static_cast<std::uint8_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
    out_.push_back(0);
}

Writer::Array Writer::begin_array(std::size_t element_alignment) {
    align(4);
    const std::size_t length_at = out_.size();
    u32(0);
    align(element_alignment);
    return {length_at, out_.size()};
}

void Writer::end_array(Array array) {
    const auto length = static_cast<std::uint32_t>(out_.size() - array.start);
    for (int i = 0; i < 4; ++i) out_[array.length_at + i] = static_cast<std::uint8_t>(length >> (8 * i));
}

Bytes encode(const Call& call, std::uint32_t serial) {
    Writer w;
    w.u8('l');
    w.u8(CALL);
    w.u8(0);  // flags: a reply is expected, the bus may start the service
    w.u8(1);  // protocol version
    w.u32(static_cast<std::uint32_t>(call.body.size()));
    w.u32(serial);
    const auto fields = w.begin_array(8);
    header_field(w, PATH, 'o', call.path);
    if (!call.interface.empty()) header_field(w, INTERFACE, 's', call.interface);
    header_field(w, MEMBER, 's', call.member);
    if (!call.destination.empty()) header_field(w, DESTINATION, 's', call.destination);
    if (!call.signature.empty()) header_field(w, SIGNATURE, 'g', call.signature);
    w.end_array(fields);
    w.align(8);
    Bytes out = w.bytes();
    out.insert(out.end(), call.body.begin(), call.body.end());
    return out;
}

std::size_t complete_type(std::string_view signature) { return complete_type_at(signature, 0); }

bool Reader::align(std::size_t n) {
    const std::size_t pad = (n - cursor_.pos() % n) % n;
    auto zeros = cursor_.take(pad);
    if (!zeros) return false;
    for (auto b : *zeros)
        if (b != 0) return false;
    return true;
}

std::optional<std::uint64_t> Reader::number(std::size_t size) {
    if (!align(size)) return std::nullopt;
    auto b = cursor_.take(size);
    if (!b) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const std::size_t k = big_endian_ ? i : size - 1 - i;
        v = (v << 8) | (*b)[k];
    }
    return v;
}

std::optional<std::uint8_t> Reader::u8() { return cursor_.u8(); }

std::optional<std::uint32_t> Reader::u32() {
    auto v = number(4);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

std::optional<bool> Reader::boolean() {
    auto v = u32();
    if (!v || *v > 1) return std::nullopt;
    return *v == 1;
}

std::optional<std::string> Reader::string() {
    auto size = u32();
    if (!size) return std::nullopt;
    auto text = cursor_.take(*size);
    auto nul = cursor_.u8();
    if (!text || !nul || *nul != 0) return std::nullopt;
    return std::string(text->begin(), text->end());
}

std::optional<std::string> Reader::signature() {
    auto size = cursor_.u8();
    if (!size) return std::nullopt;
    auto text = cursor_.take(*size);
    auto nul = cursor_.u8();
    if (!text || !nul || *nul != 0) return std::nullopt;
    return std::string(text->begin(), text->end());
}

bool Reader::skip(std::string_view type, int depth) {
    if (type.empty() || depth > DEPTH_MAX || complete_type(type) != type.size()) return false;
    const char c = type[0];
    switch (c) {
        case 'y': return cursor_.take(1).has_value();
        case 'n':
        case 'q': return number(2).has_value();
        case 'b': return boolean().has_value();
        case 'i':
        case 'u':
        case 'h': return number(4).has_value();
        case 'x':
        case 't':
        case 'd': return number(8).has_value();
        case 's':
        case 'o': return string().has_value();
        case 'g': return signature().has_value();
        case 'v': {
            auto inner = signature();
            return inner && skip(*inner, depth + 1);
        }
        case 'a': {
            auto length = u32();
            const std::string_view element = type.substr(1);
            if (!length || !align(alignment(element[0])) || *length > cursor_.left()) return false;
            const std::size_t end = cursor_.pos() + *length;
            while (cursor_.pos() < end)
                if (!skip(element, depth + 1)) return false;
            return cursor_.pos() == end;
        }
        default: {  // a struct or a dict entry
            if (!align(8)) return false;
            std::string_view members = type.substr(1, type.size() - 2);
            while (!members.empty()) {
                const std::size_t n = complete_type(members);
                if (!skip(members.substr(0, n), depth + 1)) return false;
                members.remove_prefix(n);
            }
            return true;
        }
    }
}

Result<std::optional<std::size_t>> frame_size(ByteView data) {
    if (data.size() < FIXED_HEADER) return std::optional<std::size_t>{};
    if ((data[0] != 'l' && data[0] != 'B') || data[3] != 1) return fail(malformed());
    Reader r(data, data[0] == 'B');
    (void)r.u8();
    (void)r.u8();
    (void)r.u8();
    (void)r.u8();
    const auto body = r.u32();
    (void)r.u32();
    const auto fields = r.u32();
    if (!body || !fields) return fail(malformed());
    const std::uint64_t header = (FIXED_HEADER + std::uint64_t{*fields} + 7) / 8 * 8;
    const std::uint64_t total = header + *body;
    if (total > MESSAGE_MAX) return fail(malformed());
    return std::optional<std::size_t>(static_cast<std::size_t>(total));
}

Result<Message> decode(ByteView data) {
    auto size = frame_size(data);
    if (!size) return fail(std::move(size.error()));
    if (!*size || **size != data.size()) return fail(malformed());
    Message m;
    m.big_endian = data[0] == 'B';
    m.type = data[1];
    Reader fixed(data.first(FIXED_HEADER), m.big_endian);
    (void)fixed.u32();
    const auto body_size = fixed.u32();
    const auto serial = fixed.u32();
    const auto fields_size = fixed.u32();
    if (!body_size || !serial || *serial == 0 || !fields_size) return fail(malformed());
    m.serial = *serial;

    Reader fields(data.subspan(FIXED_HEADER, *fields_size), m.big_endian);
    while (!fields.at_end()) {
        if (!fields.align(8)) return fail(malformed());
        const auto code = fields.u8();
        const auto type = fields.signature();
        if (!code || !type || complete_type(*type) != type->size() || type->empty()) return fail(malformed());
        if (*code == REPLY_SERIAL && *type == "u") {
            m.reply_serial = fields.u32();
            if (!m.reply_serial) return fail(malformed());
        } else if (*code == ERROR_NAME && *type == "s") {
            auto name = fields.string();
            if (!name) return fail(malformed());
            m.error_name = std::move(*name);
        } else if (*code == SIGNATURE && *type == "g") {
            auto sig = fields.signature();
            if (!sig) return fail(malformed());
            m.signature = std::move(*sig);
        } else if (!fields.skip(*type)) {
            return fail(malformed());
        }
    }
    const std::size_t body_at = data.size() - *body_size;
    m.body.assign(data.begin() + static_cast<std::ptrdiff_t>(body_at), data.end());
    return m;
}

namespace {

using Clock = std::chrono::steady_clock;

// Waits for the socket until the deadline; false when it passed.
Status wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
        if (n > 0) return {};
        if (n < 0 && errno != EINTR) return fail(os_error(errno));
    }
    return fail(Kind::TimedOut, "the system bus did not answer in time");
}

Status send_all(int fd, ByteView bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return fail(os_error(errno));
        if (auto ready = wait_for(fd, POLLOUT, deadline); !ready) return ready;
    }
    return {};
}

// Reads what is there into `buffer`, waiting until something is.
Status receive_some(int fd, Bytes& buffer, Clock::time_point deadline) {
    for (;;) {
        std::uint8_t chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            buffer.insert(buffer.end(), chunk, chunk + n);
            return {};
        }
        if (n == 0) return fail(Kind::UnexpectedEof, "the system bus closed the connection");
        if (errno != EAGAIN && errno != EINTR) return fail(os_error(errno));
        if (auto ready = wait_for(fd, POLLIN, deadline); !ready) return ready;
    }
}

}  // namespace

Result<Message> call(const Call& call, std::chrono::milliseconds within) {
    const auto deadline = Clock::now() + within;
    Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid()) return fail(os_error(errno));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, SYSTEM_BUS.data(), SYSTEM_BUS.size());
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return fail(os_error(errno));

    // The EXTERNAL mechanism: the bus takes the user from the socket's credentials.
    const std::string uid = std::to_string(::geteuid());
    std::string hello("\0AUTH EXTERNAL ", 15);
    for (char c : uid) hello += fmt::format("{:02x}", static_cast<unsigned>(c));
    hello += "\r\n";
    const auto as_bytes = [](std::string_view s) {
        return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    if (auto sent = send_all(socket.get(), as_bytes(hello), deadline); !sent) return fail(std::move(sent.error()));
    Bytes buffer;
    for (;;) {
        const std::string_view line(reinterpret_cast<const char*>(buffer.data()), buffer.size());
        if (const auto end = line.find("\r\n"); end != std::string_view::npos) {
            if (!line.starts_with("OK ")) return fail(Kind::PermissionDenied, "the system bus refused the helper");
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(end + 2));
            break;
        }
        if (buffer.size() > 512) return fail(malformed());
        if (auto got = receive_some(socket.get(), buffer, deadline); !got) return fail(std::move(got.error()));
    }

    Bytes out{'B', 'E', 'G', 'I', 'N', '\r', '\n'};
    const Bytes bus_hello =
        encode(Call{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello", "", {}}, 1);
    const Bytes asked = encode(call, 2);
    out.insert(out.end(), bus_hello.begin(), bus_hello.end());
    out.insert(out.end(), asked.begin(), asked.end());
    if (auto sent = send_all(socket.get(), out, deadline); !sent) return fail(std::move(sent.error()));

    for (;;) {
        auto size = frame_size(buffer);
        if (!size) return fail(std::move(size.error()));
        if (*size && **size <= buffer.size()) {
            auto message = decode(ByteView(buffer).first(**size));
            if (!message) return fail(std::move(message.error()));
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(**size));
            const bool answer = message->type == RETURN || message->type == ERROR;
            if (answer && message->reply_serial == 2u) return message;
            if (message->type == ERROR && message->reply_serial == 1u)
                return fail(Kind::Other, fmt::format("the system bus refused Hello: {}", message->error_name));
            continue;
        }
        if (auto got = receive_some(socket.get(), buffer, deadline); !got) return fail(std::move(got.error()));
    }
}

}  // namespace tunnel::dbus
