/*
 * Prints the helper's list of devices as an aligned table, as a block of fields for one device, or
 * as JSON. The functions read the same Listed reply and change nothing in it. The two that take a
 * name look it up through find and return nothing when it is absent, leaving the caller to report
 * that. The words and the JSON share mark_word for the firewall, and device_json gives a device
 * the same shape whether it is shown alone or in the list.
 */
#include "status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "text.hpp"
#include "tunnel.hpp"

namespace ctl {

namespace wire = tunnel::wire;
using nlohmann::json;
using tunnel::to_string;

namespace {

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// missing case. A value outside the enum falls through to the return below.
std::string_view mark_word(wire::Mark mark) {
    switch (mark) {
        case wire::Mark::None: return "none";
        case wire::Mark::Firewalld: return "firewalld";
        case wire::Mark::Nft: return "nft";
        case wire::Mark::Iptables: return "iptables";
    }
    return "unknown";  // a backend of a newer helper
}

// A device name as the helper gave it; one that is no tunnel name is quoted.
std::string shown_name(const std::string& name) { return tunnel::name_ok(name) ? name : tunnel::quoted_name(name); }

// The pending withdrawals are mentioned only when the list covers every user. One device in such a
// list starts as "1 device listed of every user"; zero takes the plural, "0 devices listed".
std::string summary(const wire::Reply::Listed& listed) {
    const std::size_t n = listed.devices.size();
    std::string text = fmt::format("{} device{} listed", n, n == 1 ? "" : "s");
    text += listed.everyone ? " of every user" : ", only your own";
    text += listed.answering ? "; systemd-resolved sends .corvane names to the helper"
                             : "; systemd-resolved does not send .corvane names to the helper";
    if (listed.everyone)
        text += fmt::format("; {} firewall withdrawal{} pending", listed.pending, listed.pending == 1 ? "" : "s");
    return text;
}

// The pointer refers into `listed` and is good only as long as that reply lives and its device
// list is unchanged.
const wire::reply::Device* find(const wire::Reply::Listed& listed, std::string_view name) {
    // Compares with the raw name from the helper, not with the quoted form that shown_name may
    // print, and stops at the first match.
    auto it = std::ranges::find(listed.devices, name, &wire::reply::Device::name);
    return it == listed.devices.end() ? nullptr : &*it;
}

json device_json(const wire::reply::Device& d) {
    return {{"device", d.name},
            {"uid", d.uid},
            {"connection", d.connection},
            {"v4", to_string(d.v4)},
            {"v6", to_string(d.v6)},
            {"mtu", d.mtu},
            {"ipv6", d.ipv6},
            {"firewall", mark_word(d.mark)},
            {"routes4", d.routes4},
            {"routes6", d.routes6},
            {"names", d.names}};
}

}  // namespace

// Works in two passes: the cells are first gathered as plain strings to measure the columns, then
// laid out and coloured. Without the legend both the heading row and the closing summary are left
// out, so an empty list gives an empty string.
std::string status_table(const wire::Reply::Listed& listed, bool legend, const Paint& paint) {
    constexpr std::size_t COLUMNS = 10;
    // The index of the V6 column, counted from zero; it must move along with the heading and the
    // cell if columns are reordered.
    constexpr std::size_t V6 = 6;
    using Row = std::array<std::string, COLUMNS>;
    std::vector<Row> rows;
    if (legend) rows.push_back({"DEVICE", "UID", "CONN", "IPV4", "IPV6", "MTU", "V6", "FIREWALL", "ROUTES", "NAMES"});
    for (const auto& d : listed.devices)
        rows.push_back({shown_name(d.name), std::to_string(d.uid), std::to_string(d.connection), to_string(d.v4),
                        to_string(d.v6), std::to_string(d.mtu), d.ipv6 ? "yes" : "no", std::string(mark_word(d.mark)),
                        fmt::format("{}/{}", d.routes4, d.routes6), std::to_string(d.names)});
    // Widths are taken from uncoloured text, since escape sequences take up bytes but no room on
    // the screen. The headings count too when they are shown: "yes" makes the V6 column 3 wide,
    // while a list of "no" alone leaves it at 2.
    std::array<std::size_t, COLUMNS> width{};
    for (const auto& row : rows)
        for (std::size_t c = 0; c < COLUMNS; ++c) width[c] = std::max(width[c], row[c].size());
    // Numbers are right-aligned, as networkctl does with its index.
    constexpr std::array<bool, COLUMNS> right = {false, true, true, false, false, true, false, false, false, true};
    std::string out;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto& row = rows[r];
        const bool header = legend && r == 0;
        std::string line;
        for (std::size_t c = 0; c < COLUMNS; ++c) {
            if (c > 0) line += ' ';
            // The cell is padded before any colour goes in. In a V6 column of width 3, "no"
            // becomes "no " here; the coloured word then replaces its first two characters, and
            // the one blank is kept after the reset.
            auto cell = right[c] ? fmt::format("{:>{}}", row[c], width[c]) : fmt::format("{:<{}}", row[c], width[c]);
            // The state's word is coloured, not its padding (the column is left-aligned).
            if (c == V6 && !header)
                cell = (row[c] == "yes" ? paint.good(row[c]) : paint.warn(row[c])) + cell.substr(row[c].size());
            line += cell;
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        // The heading is coloured as a finished line, after trailing blanks are cut, so the reset
        // cannot hide blanks from that cut.
        out += (header ? paint.heading(line) : line) + '\n';
    }
    if (legend) out += '\n' + summary(listed) + '\n';
    return out;
}

std::optional<std::string> status_device(const wire::Reply::Listed& listed, std::string_view name, const Paint& paint) {
    const auto* d = find(listed, name);
    if (d == nullptr) return std::nullopt;
    // The order of this array is the order of the printed lines.
    const std::pair<std::string_view, std::string> fields[] = {
        {"Device", paint.heading(shown_name(d->name))},
        {"Owner", fmt::format("uid {}", d->uid)},
        {"Connection", std::to_string(d->connection)},
        {"IPv4 address", to_string(d->v4)},
        {"IPv6 address",
         fmt::format("{}{}", to_string(d->v6), d->ipv6 ? "" : " " + paint.warn("(not configured: IPv6 is off)"))},
        {"MTU", std::to_string(d->mtu)},
        {"Firewall", std::string(mark_word(d->mark))},
        {"IPv4 routes", std::to_string(d->routes4)},
        {"IPv6 routes", std::to_string(d->routes6)},
        {"Names", std::to_string(d->names)},
    };
    std::string out;
    // The longest labels, such as "IPv4 address", have 12 characters, so padding to 12 lines up
    // the colons; a longer label needs a larger number here. Colour sits in the values after the
    // colon and cannot disturb the alignment.
    for (const auto& [label, value] : fields) out += fmt::format("{:>12}: {}\n", label, value);
    return out;
}

json status_json(const wire::Reply::Listed& listed) {
    // An explicit array makes an empty list print as [] and not as null.
    json devices = json::array();
    for (const auto& d : listed.devices) devices.push_back(device_json(d));
    json out = {{"devices", std::move(devices)}, {"every_user", listed.everyone}, {"answering", listed.answering}};
    // The key is absent, not zero, when the list covers just the caller's own devices, so a reader
    // cannot mistake an unreported count for none pending.
    if (listed.everyone) out["pending"] = listed.pending;
    return out;
}

std::optional<json> status_device_json(const wire::Reply::Listed& listed, std::string_view name) {
    const auto* d = find(listed, name);
    if (d == nullptr) return std::nullopt;
    return device_json(*d);
}

}  // namespace ctl
