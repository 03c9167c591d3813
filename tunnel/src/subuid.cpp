/*
 * Turns the text of a subordinate uid file into a lookup from a uid to the uid of its owner. The
 * read loads the file up to a size limit and hands it to the parser, which gives back all entries
 * or the first bad line's error. Ranges then resolves the owners once, while it is built, so
 * lookups touch only memory and a later change in the user database shows only in a newly built
 * one.
 */
#include "subuid.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <limits>

#include "fd.hpp"

namespace tunnel::subuid {

namespace {

constexpr std::size_t FILE_MAX = 1 << 20;

// A decimal number of 1 to 10 digits that fits in 32 bits.
std::optional<std::uint32_t> number(std::string_view text) {
    // Ten digits reach at most 9999999999, so the 64-bit sum cannot overflow and one check at the
    // end suffices: 4294967295 passes, 4294967296 does not.
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

Error bad_line(std::size_t line, std::string_view why) {
    return make_error(Kind::InvalidData, fmt::format("line {}: {}", line, why));
}

}  // namespace

Result<std::vector<Entry>> parse(std::string_view text) {
    std::vector<Entry> entries;
    std::size_t line_number = 0;
    while (!text.empty()) {
        ++line_number;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Moves on before the line is judged, so the continue below cannot loop on it. A last line
        // without a newline is still parsed.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        const std::size_t first = line.find(':');
        // Without the test for npos, first + 1 would wrap to 0 and the search would start over.
        const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos || line.find(':', second + 1) != std::string_view::npos)
            return fail(bad_line(line_number, "not owner:start:count"));
        const std::string_view owner = line.substr(0, first);
        if (owner.empty()) return fail(bad_line(line_number, "no owner"));
        // The cast matters where char is signed: bytes above 0x7f would be negative and count as
        // blanks.
        for (char c : owner)
            if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
                return fail(bad_line(line_number, "the owner holds a blank or control character"));
        // In "app:100000:65536" the colons are at 3 and 10, so the start is the 6 characters from
        // 4 on.
        const auto start = number(line.substr(first + 1, second - first - 1));
        const auto count = number(line.substr(second + 1));
        if (!start || !count) return fail(bad_line(line_number, "the start or the count is not a number"));
        // Added in 64 bits, so the sum cannot wrap. A range may end exactly at the last uid:
        // 4294901760 + 65536 is 4294967296 and passes, one more fails.
        if (std::uint64_t{*start} + *count > std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1)
            return fail(bad_line(line_number, "the range runs past the last uid"));
        entries.push_back(Entry{std::string(owner), *start, *count});
    }
    return entries;
}

std::optional<std::uint32_t> resolve_user(const std::string& owner) {
    // Digits win over the user database, so a login name that reads as a 32-bit number is never
    // looked up.
    if (auto uid = number(owner)) return uid;
    passwd entry{};
    passwd* found = nullptr;
    std::array<char, 4096> buffer{};
    if (::getpwnam_r(owner.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    return static_cast<std::uint32_t>(found->pw_uid);
}

Ranges::Ranges(const std::vector<Entry>& entries, const Resolve& resolve) {
    for (const Entry& entry : entries) {
        if (entry.count == 0) continue;
        const auto owner = resolve(entry.owner);
        if (!owner) continue;
        ranges_.push_back(Range{*owner, entry.start, entry.count});
    }
}

// Comparing the offset with the count avoids start + count, which wraps to 0 in 32 bits for a
// range that ends at the last uid.
std::optional<std::uint32_t> Ranges::owner_of(std::uint32_t uid) const {
    // Comes before the walk because the parser accepts a range that starts at 0.
    if (uid == 0) return std::nullopt;
    // Few lines (one per user who may run containers): a walk in file order
    // keeps the first range's word where ranges overlap.
    for (const Range& range : ranges_)
        if (uid >= range.start && uid - range.start < range.count) return range.owner;
    return std::nullopt;
}

Result<Stamp> stamp(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // An absent file is a valid answer: two such stamps are equal, and present sets them apart
        // from the stamp of any existing file.
        if (errno == ENOENT) return Stamp{};
        return fail_os(errno);
    }
    return Stamp{static_cast<std::uint64_t>(st.st_dev),
                 static_cast<std::uint64_t>(st.st_ino),
                 static_cast<std::int64_t>(st.st_size),
                 static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                 static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec,
                 true};
}

Result<std::vector<Entry>> read(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    // Here a missing file is an error, unlike in stamp.
    if (!fd) return fail_os(errno);
    std::string text;
    std::array<char, 8192> chunk{};
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_os(errno);
        if (n == 0) break;
        // Checked before appending, so the text never outgrows the limit; exactly 1048576 bytes
        // still pass.
        if (text.size() + static_cast<std::size_t>(n) > FILE_MAX)
            return fail(Kind::InvalidData, "the file is longer than 1 MiB");
        text.append(chunk.data(), static_cast<std::size_t>(n));
    }
    // The entries own copies of their owner names, so they outlive the local text.
    return parse(text);
}

}  // namespace tunnel::subuid
