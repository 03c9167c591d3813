// One connection's session: a message at a time, decoded, applied to the table
// under its lock, one log line and one reply each; at the end every device of
// the connection goes.
#include "session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "log.hpp"
#include "policy.hpp"
#include "shared.hpp"
#include "table.hpp"
#include "text.hpp"

namespace helper {

using tunnel::Error;
using tunnel::Kind;
using tunnel::wire::Reply;
using tunnel::wire::Request;
using Instant = std::chrono::steady_clock::time_point;

namespace {

// Counted over a sliding second that ends at the request, not over seconds of the clock.
constexpr std::size_t TURNS_PER_SECOND = 4;

// The position of request type T among the request variants.
template <class T, std::size_t I = 0>
constexpr std::size_t kind_of() {
    // The recursion stops at the first match. A type that is not among the variants runs past the
    // last index and does not compile.
    if constexpr (std::is_same_v<std::variant_alternative_t<I, decltype(Request::value)>, T>)
        return I;
    else
        return kind_of<T, I + 1>();
}

// The requests that are limited to TURNS_PER_SECOND a second, each kind with a
// window of its own, and the text of the refusal over the limit. Close is never
// limited: giving a device back must always be possible.
struct Limit {
    // The same number as the variant's index(), so a request finds its limit without a visitor.
    std::size_t kind;
    std::string_view refusal;
};
// An entry's position here is also the index of its window in windows_, which the constructor
// sizes to match.
constexpr std::array LIMITS = {
    Limit{kind_of<Request::Open>(), "Too many device openings in a second"},
    Limit{kind_of<Request::Routes>(), "Too many route changes in a second"},
    Limit{kind_of<Request::Names>(), "Too many name changes in a second"},
    Limit{kind_of<Request::List>(), "Too many list requests in a second"},
};

const char* boolean(bool value) { return value ? "true" : "false"; }

// Shared by every refused request, so the log line and the reply come from one error and no
// descriptor is passed.
Handled refused(std::string line, const Error& error) { return Handled{std::move(line), refusal(error), {}}; }

// The visitor made of one function per request kind.
template <class... F>
struct PerKind : F... {
    using F::operator()...;
};
// Lets PerKind{...} be written around lambdas, whose types have no names.
template <class... F>
PerKind(F...) -> PerKind<F...>;

}  // namespace

// The uid is what lines show and what a listing asks by; the account goes to the table when a
// device is opened. The prefix is made once, as it starts the lines of every request.
Session::Session(std::uint64_t n, std::uint32_t uid, std::uint32_t account)
    : n_(n), uid_(uid), account_(account), prefix_(fmt::format("conn {} uid {}", n, uid)), windows_(LIMITS.size()) {}

// Runs under the table's lock, so it only works out the line, the reply and the descriptor; the
// caller writes and sends them after the unlock.
Handled Session::handle(const Request& request, Instant arrived, Table& table, bool answering) {
    Handled handled = std::visit(PerKind{
                                     [&](const Request::Open& r) { return on(r, arrived, table); },
                                     [&](const Request::Close& r) { return on(r, table); },
                                     [&](const Request::Routes& r) { return on(r, arrived, table); },
                                     [&](const Request::Names& r) { return on(r, arrived, table, answering); },
                                     [&](const Request::List& r) { return on(r, arrived, table, answering); },
                                 },
                                 request.value);
    // Close does not read the stored verdict, so it is cleared here and cannot be taken for that
    // of a later request.
    screened_.reset();
    return handled;
}

// Called before the table is locked, since judge may take its time. The rate limit comes first: a
// request over it is refused without asking judge, and one that judge refuses has still used up
// its turn.
void Session::screen(const Request& request, Instant arrived, const std::function<Verdict()>& judge) {
    const auto limit = std::ranges::find(LIMITS, request.value.index(), &Limit::kind);
    Verdict verdict;
    if (limit != LIMITS.end() && !take_turn(windows_[static_cast<std::size_t>(limit - LIMITS.begin())], arrived))
        verdict = tunnel::make_error(Kind::TimedOut, std::string(limit->refusal));
    if (!verdict) verdict = judge();
    // An empty verdict is stored as well. Then screened_ is set but holds no error, which means
    // "judged and allowed" and differs from "not screened".
    screened_ = std::move(verdict);
}

// Gives the error that stops a request before the table is touched, or nothing when it may go on.
template <class R>
Verdict Session::early_refusal(Instant arrived) {
    constexpr std::size_t kind = kind_of<R>();
    // Worked out while compiling, so using this for a kind without a limit, such as Close, fails
    // the build.
    constexpr std::size_t i = static_cast<std::size_t>(std::ranges::find(LIMITS, kind, &Limit::kind) - LIMITS.begin());
    static_assert(i < LIMITS.size(), "a request kind without a rate limit");
    // screen() has already charged the turn. Taking one here again would halve the rate, so the
    // verdict is used up and returned as it is.
    if (screened_) return *std::exchange(screened_, std::nullopt);
    // Reached only when handle() is called without screen(): the rate limit still holds, but no
    // policy is asked.
    if (take_turn(windows_[i], arrived)) return std::nullopt;
    return tunnel::make_error(Kind::TimedOut, std::string(LIMITS[i].refusal));
}

Handled Session::on(const Request::Open& r, Instant arrived, Table& table) {
    const auto stop = early_refusal<Request::Open>(arrived);
    const auto& spec = r.spec;
    const std::string name = tunnel::quoted_name(spec.name);
    // A stop becomes a failed result, so early refusals and those of the table share the path
    // below.
    auto opened = stop ? tunnel::Result<Handover>(tunnel::fail(*stop)) : table.open(n_, uid_, spec, account_);
    if (!opened)
        return refused(fmt::format("{}: open {}: refused: {}", prefix_, name, opened.error().text), opened.error());
    std::string line =
        fmt::format("{}: open {} v4 {} v6 {} ipv6 {}, firewall {}: ok", prefix_, name, tunnel::to_string(spec.v4),
                    tunnel::to_string(spec.v6), boolean(opened->ipv6), opened->allowed.applied.word());
    // Notes do not make the opening fail; they only lengthen its line.
    for (const auto& note : opened->allowed.notes) line += "; warning " + note;
    // The descriptor moves into the result, which owns it until run_session has sent it.
    return Handled{std::move(line), Reply{Reply::Created{opened->ipv6}}, std::move(opened->fd)};
}

// There is no early_refusal here: neither the rate limit nor a stored verdict keeps a device from
// being given back.
Handled Session::on(const Request::Close& r, Table& table) {
    const std::string name = tunnel::quoted_name(r.name);
    auto closed = table.close(n_, r.name);
    if (!closed)
        return refused(fmt::format("{}: close {}: refused: {}", prefix_, name, closed.error().text), closed.error());
    return Handled{fmt::format("{}: close {}: ok", prefix_, name), Reply{Reply::Done{}}, {}};
}

Handled Session::on(const Request::Routes& r, Instant arrived, Table& table) {
    const auto stop = early_refusal<Request::Routes>(arrived);
    auto line = [&](std::size_t held, std::string_view status) {
        return fmt::format("{}: routes {} v4 {} v6 {} held {}: {}", prefix_, tunnel::quoted_name(r.name),
                           r.routes.v4.size(), r.routes.v6.size(), held, status);
    };
    auto changed = stop ? tunnel::Result<RouteChange>(tunnel::fail(*stop))
                        : table.set_routes(n_, r.name, r.routes.v4, r.routes.v6);
    if (!changed) return refused(line(0, "refused: " + changed.error().text), changed.error());
    // A reference, so the count must be read for the line before the last return moves the
    // contents away.
    auto& withheld = changed->withheld;
    std::string text = line(withheld.size(), changed->changed ? "ok" : "unchanged");
    if (withheld.empty()) return Handled{std::move(text), Reply{Reply::Done{}}, {}};
    // The change itself went through; Held tells the client which addresses were left out. A
    // failed change can lead to the same reply by way of refusal().
    return Handled{std::move(text), Reply{Reply::Held{std::move(withheld)}}, {}};
}

// The value of answering does not influence what is stored; it is only reported in the line and
// the reply.
Handled Session::on(const Request::Names& r, Instant arrived, Table& table, bool answering) {
    const auto stop = early_refusal<Request::Names>(arrived);
    auto counts = stop ? tunnel::Result<tunnel::NameCounts>(tunnel::fail(*stop)) : table.set_names(n_, r.entries);
    if (!counts)
        return refused(fmt::format("{}: names {}: refused: {}", prefix_, r.entries.size(), counts.error().text),
                       counts.error());
    return Handled{fmt::format("{}: names {} kept {} skipped {} resolved {}: ok", prefix_, r.entries.size(),
                               counts->kept, counts->skipped, boolean(answering)),
                   Reply{Reply::Named{answering}},
                   {}};
}

Handled Session::on(const Request::List&, Instant arrived, Table& table, bool answering) {
    const auto stop = early_refusal<Request::List>(arrived);
    if (stop) return refused(fmt::format("{}: list: refused: {}", prefix_, stop->text), *stop);
    // Only the copy happens here, under the table's lock; the session sorts
    // and encodes it after the unlock.
    Reply::Listed listed = table.list(uid_);
    listed.answering = answering;
    std::string line = fmt::format("{}: list devices {}: ok", prefix_, listed.devices.size());
    return Handled{std::move(line), Reply{std::move(listed)}, {}};
}

// Entries are added in order of time, so the oldest is in front. With turns at 0, 100, 200 and 300
// ms, a request at 400 ms is refused and one at 1000 ms is allowed, as an age of exactly one
// second drops out.
bool take_turn(Window& window, Instant now) {
    // The first comparison stops at an entry later than now, which has no age yet.
    while (!window.empty() && window.front() <= now && now - window.front() >= std::chrono::seconds(1))
        window.pop_front();
    // A refused request is not recorded, so a client that keeps asking still gets its next turn on
    // time.
    if (window.size() >= TURNS_PER_SECOND) return false;
    window.push_back(now);
    return true;
}

// A held payload comes before the kind, so the client gets the addresses themselves and not just a
// text.
Reply refusal(const Error& error) {
    if (error.held) return Reply{Reply::Held{*error.held}};
    return Reply{Reply::Refused{error.kind, error.text}};
}

std::string notes_suffix(std::span<const std::string> notes) {
    std::string suffix;
    for (const auto& note : notes) {
        suffix += "; ";
        suffix += note;
    }
    return suffix;
}

void run_session(std::shared_ptr<Shared> shared, tunnel::seqpacket::Socket socket, std::uint64_t n, std::uint32_t uid,
                 Slot slot) {
    // Every per-user count charges the account; lines and replies keep the uid.
    const std::uint32_t account = slot.account();
    Session session(n, uid, account);
    // Works on the session's socket, which therefore must stay open as long as this object is in
    // use.
    policy::Asker policy(socket.fd(), uid);
    for (;;) {
        auto message = socket.recv();
        if (!message) {
            // The timeout set at admission ran out with no message: an idle client keeps its
            // connection and its devices.
            if (message.error().kind == Kind::WouldBlock) continue;
            // An end of the stream is the normal way to leave and gets no line of its own.
            if (message.error().kind != Kind::UnexpectedEof)
                tunnel::log_line(fmt::format("conn {}: read failed: {}", n, message.error().text));
            break;
        }
        message->fds.clear();  // requests carry no descriptors; whatever came is closed unused

        auto request = Request::decode(message->bytes);
        if (!request) {
            tunnel::log_line(fmt::format("conn {}: protocol error: {}", n, request.error().text));
            (void)socket.send(Reply::encode(refusal(request.error())));
            break;
        }
        // Taken before the policy and the lock, so time spent waiting for either does not shift
        // the request within its rate window.
        const Instant arrived = std::chrono::steady_clock::now();
        session.screen(*request, arrived, [&] { return policy.judge(*request); });

        Handled handled;
        {
            // Held for this block only. Logging and sending come after it, so a client slow to
            // read its reply does not keep others from the table.
            auto table = shared->table.lock(account);
            // Read once, so that the line and the reply report the same state.
            const bool answering = shared->answering->load(std::memory_order_relaxed);
            handled = session.handle(*request, arrived, *table, answering);
            // Taken before the unlock; otherwise another session or the maintenance pass could
            // carry the notes off first.
            handled.line += notes_suffix(table->take_notes());
        }
        policy.answered(*request, handled.reply);
        tunnel::log_line(handled.line);
        if (auto* listed = std::get_if<Reply::Listed>(&handled.reply.value))
            std::ranges::sort(listed->devices, {}, &tunnel::wire::reply::Device::name);

        auto sent = socket.send(Reply::encode(handled.reply), handled.passed.get());
        // The helper's own copy is closed whether or not the send worked.
        handled.passed.reset();
        // The client may not know of a device just opened for it; leaving the loop deletes it with
        // the others below.
        if (!sent) {
            tunnel::log_line(fmt::format("conn {}: reply failed: {}", n, sent.error().text));
            break;
        }
    }

    // Every way out of the loop leads here, so the devices go after a clean end and after an error
    // alike.
    std::vector<std::string> deleted;
    std::vector<std::string> notes;
    {
        auto table = shared->table.lock(account);
        deleted = table->drop_connection(n);
        notes = table->take_notes();
    }
    tunnel::log_line(fmt::format("conn {} uid {}: closed, deleted {}{}", n, uid, tunnel::quoted_names(deleted),
                                 notes_suffix(notes)));
    // Released only after the devices are gone, so a new connection cannot take this place while
    // they still exist.
    slot.release();
    // The socket closes as the session returns.
}

}  // namespace helper
