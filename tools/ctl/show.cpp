/*
 * Turns a request and the helper's reply into a line of words, a JSON object and a success flag.
 * show first has the asked overload for the request produce the opening words and the request's
 * own JSON fields. It then takes refusals, and a held reply to an open, itself, and leaves other
 * pairs to the answered overload for that request, which adds its fields to the same object. An
 * empty result from answered means that the reply does not fit. The words quote odd device names
 * and shorten long lists, while the JSON keeps raw names and whole lists.
 */
#include "show.hpp"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <variant>

#include "held.hpp"
#include "text.hpp"

namespace ctl {

namespace wire = tunnel::wire;
using nlohmann::json;
using tunnel::Ipv4;
using tunnel::Ipv6;
using tunnel::to_string;

namespace {

// Lists are cut in the plain words; the JSON carries them whole.
constexpr std::size_t LISTED_MAX = 8;

// A name that fails name_ok is quoted for the words; for example, a name with a newline in it is
// shown as "ctun\n0" with the newline escaped, so the output stays on one line.
std::string device(const std::string& name) { return tunnel::name_ok(name) ? name : tunnel::quoted_name(name); }

// Joins at most LISTED_MAX items with commas, turning each into a string through `text`. Ten items
// give eight and then " and 2 more"; exactly eight give no tail, and an empty list gives an empty
// string.
template <class T>
std::string listed(const std::vector<T>& items, auto&& text) {
    std::string out;
    for (std::size_t i = 0; i < items.size() && i < LISTED_MAX; ++i) {
        if (i) out += ", ";
        out += text(items[i]);
    }
    if (items.size() > LISTED_MAX) out += fmt::format(" and {} more", items.size() - LISTED_MAX);
    return out;
}

std::vector<std::string> texts(const auto& addresses) {
    std::vector<std::string> out;
    for (const auto& a : addresses) out.push_back(to_string(a));
    return out;
}

json held_json(const tunnel::Held& held) { return {{"v4", texts(held.v4)}, {"v6", texts(held.v6)}}; }

// Code 0 and any code above 6 fall to "other", so a code without a case here still gets a meaning.
std::string_view code_meaning(std::uint8_t code) {
    switch (code) {
        case 1: return "invalid input";
        case 2: return "already exists";
        case 3: return "permission denied";
        case 4: return "not found";
        case 5: return "timed out";
        case 6: return "unsupported";
        default: return "other";
    }
}

// The variant's index picks the word, so the words must stand in the order of the alternatives in
// wire::Reply. A new alternative needs its word at the same position, or the lookup names the
// wrong reply or runs past the array.
std::string_view reply_word(const wire::Reply& reply) {
    constexpr std::string_view words[] = {"created", "done", "refused", "held", "named", "listed"};
    return words[reply.value.index()];
}

// What the request was, in words and as the start of its JSON object.
struct Asked {
    std::string words;  // "open ctun0", "routes of ctun0", ...
    json object;
};

// The device name is quoted in the words but goes into the JSON as it is; json_line and json_text
// deal with bytes that are not UTF-8 when the object is written out.
Asked asked(const wire::Request::Open& r) {
    return {fmt::format("open {}", device(r.spec.name)),
            {{"request", "open"},
             {"device", r.spec.name},
             {"v4", to_string(r.spec.v4)},
             {"v6", to_string(r.spec.v6)},
             {"mtu", r.spec.mtu}}};
}

Asked asked(const wire::Request::Routes& r) {
    return {fmt::format("routes of {}", device(r.name)),
            {{"request", "routes"}, {"device", r.name}, {"v4", texts(r.routes.v4)}, {"v6", texts(r.routes.v6)}}};
}

Asked asked(const wire::Request::Close& r) {
    return {fmt::format("close of {}", device(r.name)), {{"request", "close"}, {"device", r.name}}};
}

Asked asked(const wire::Request::List&) { return {"list", {{"request", "list"}}}; }

Asked asked(const wire::Request::Names& r) {
    // Starting from an explicit array makes a request without entries print as [] and not as null.
    json names = json::array();
    for (const auto& e : r.entries) {
        json entry = {{"name", tunnel::names::published_name(e)}, {"v4", to_string(e.v4)}};
        // An entry without an IPv6 address has no "v6" key at all, rather than a null one.
        if (e.v6) entry["v6"] = to_string(*e.v6);
        names.push_back(std::move(entry));
    }
    return {"names", {{"request", "names"}, {"names", std::move(names)}}};
}

std::size_t distinct_routes(const wire::Request::Routes& r) {
    const auto& [v4, v6] = r.routes;
    return std::set<Ipv4>(v4.begin(), v4.end()).size() + std::set<Ipv6>(v6.begin(), v6.end()).size();
}

std::string routed_words(const wire::Request::Routes& r) {
    if (r.routes.empty()) return fmt::format("{} routes nothing", device(r.name));
    auto all = texts(r.routes.v4);
    // The temporary vector lives until the loop ends, so its strings can be moved out. IPv4 routes
    // come first, and the cut in listed applies to the joined list, not to each family.
    for (auto& t : texts(r.routes.v6)) all.push_back(std::move(t));
    return fmt::format("{} routes {}", device(r.name), listed(all, [](const std::string& s) { return s; }));
}

// An empty entry list is worded as a withdrawal of the names, and `answering` picks the half after
// the semicolon.
std::string named_words(const wire::Request::Names& r, bool answering) {
    std::string resolver =
        answering ? "systemd-resolved sends .corvane names to the helper"
                  : "systemd-resolved does not send .corvane names to the helper; 127.83.72.1 answers them";
    if (r.entries.empty()) return fmt::format("withdrew every name; {}", resolver);
    return fmt::format(
        "asked for {}; {}",
        listed(r.entries, [](const tunnel::names::NameEntry& e) { return tunnel::names::published_name(e); }),
        resolver);
}

// The words for a reply that answers the request, with what it adds to the
// JSON object; nothing for a reply that does not fit the request.
std::optional<std::string> answered(const wire::Request::Open& r, const wire::Reply& reply, json& out,
                                    const Paint& paint) {
    const auto* created = std::get_if<wire::Reply::Created>(&reply.value);
    // Like the other overloads, this one leaves `out` untouched until the reply is known to fit,
    // so a mismatch adds no stray keys to the JSON.
    if (created == nullptr) return std::nullopt;
    out["ipv6"] = created->ipv6;
    return created->ipv6 ? fmt::format("{} {} with {} and {}", paint.good("opened"), device(r.spec.name),
                                       to_string(r.spec.v4), to_string(r.spec.v6))
                         : fmt::format("{} {} with {}; {}", paint.good("opened"), device(r.spec.name),
                                       to_string(r.spec.v4), paint.warn("IPv6 is off for it on this host"));
}

// A held reply still counts as an answer here, unlike for an open: some routes may be withheld
// while the rest stand, so show reports ok as true.
std::optional<std::string> answered(const wire::Request::Routes& r, const wire::Reply& reply, json& out, const Paint&) {
    if (std::holds_alternative<wire::Reply::Done>(reply.value)) return routed_words(r);
    const auto* h = std::get_if<wire::Reply::Held>(&reply.value);
    if (h == nullptr) return std::nullopt;
    // The total counts distinct addresses, so a route given twice does not inflate it. With 2
    // distinct and 1 withheld the words say "1 of 2". The sizes are unsigned, so the comparison
    // below yields 0 where a plain subtraction would wrap to a huge number.
    auto total = distinct_routes(r);
    auto withheld = h->held.size();
    out["held"] = held_json(h->held);
    out["message"] = tunnel::held_text(h->held);
    return fmt::format("{} routes {} of {} addresses; withheld: {}", device(r.name),
                       total > withheld ? total - withheld : 0, total, tunnel::held_text(h->held));
}

std::optional<std::string> answered(const wire::Request::Close& r, const wire::Reply& reply, json&, const Paint&) {
    if (!std::holds_alternative<wire::Reply::Done>(reply.value)) return std::nullopt;
    return fmt::format("closed {}", device(r.name));
}

std::optional<std::string> answered(const wire::Request::List&, const wire::Reply& reply, json& out, const Paint&) {
    const auto* l = std::get_if<wire::Reply::Listed>(&reply.value);
    if (l == nullptr) return std::nullopt;
    out["devices"] = l->devices.size();
    return fmt::format("listed {} devices", l->devices.size());
}

std::optional<std::string> answered(const wire::Request::Names& r, const wire::Reply& reply, json& out, const Paint&) {
    const auto* named = std::get_if<wire::Reply::Named>(&reply.value);
    if (named == nullptr) return std::nullopt;
    out["answering"] = named->answering;
    return named_words(r, named->answering);
}

}  // namespace

Shown show(const wire::Request& request, const wire::Reply& reply, const Paint& paint) {
    // Overload resolution on the visited type picks the matching asked, so a new kind of request
    // needs both an asked and an answered overload before this compiles.
    auto [words, out] = std::visit([](const auto& r) { return asked(r); }, request.value);
    out["reply"] = reply_word(reply);
    Shown shown;

    // Refusals are taken before the request's kind matters, because they are worded alike for each
    // request. This must stay ahead of answered, whose overloads would report a refusal as a reply
    // that does not fit.
    if (const auto* refused = std::get_if<wire::Reply::Refused>(&reply.value)) {
        auto code = wire::refusal_byte(refused->kind);
        out["code"] = code;
        out["meaning"] = code_meaning(code);
        out["message"] = refused->message;
        shown.text = fmt::format("{} {} (code {}, {}): {}", words, paint.bad("refused"), code, code_meaning(code),
                                 refused->message);
    } else if (const auto* held = std::get_if<wire::Reply::Held>(&reply.value);
               held && std::holds_alternative<wire::Request::Open>(request.value)) {
        // The device's own addresses are taken: a refusal that names them.
        out["held"] = held_json(held->held);
        out["message"] = tunnel::held_text(held->held);
        shown.text = fmt::format("{} {}: {}", words, paint.bad("refused"), tunnel::held_text(held->held));
    } else if (auto text = std::visit([&](const auto& r) { return answered(r, reply, out, paint); }, request.value)) {
        shown.ok = true;
        shown.text = std::move(*text);
    } else {
        // shown.ok keeps its default of false here, and the JSON holds just the request's fields,
        // the reply word and "ok".
        shown.text =
            fmt::format("the helper answered {} with a {} reply, which does not fit", words, reply_word(reply));
    }
    // The flag is written once the branches have settled it, and before the object is moved away.
    out["ok"] = shown.ok;
    shown.json = std::move(out);
    return shown;
}

// An indent of -1 puts the object on one line, and non-ASCII text is kept rather than escaped. The
// replace handler turns a byte such as 0xFF into U+FFFD, where the default handler would throw.
std::string json_line(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string json_text(const json& j, Json format) {
    return format == Json::Pretty ? j.dump(2, ' ', false, json::error_handler_t::replace) : json_line(j);
}

}  // namespace ctl
