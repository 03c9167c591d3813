// Subordinate uid ranges (/etc/subuid): which user owns a uid that a user
// namespace maps. A uid inside a user's range is that user for every limit
// that counts users.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace tunnel::subuid {

// One line "owner:start:count": the owner as written (a login name or a
// uid), the first subordinate uid and how many follow it.
struct Entry {
    std::string owner;
    std::uint32_t start = 0;
    std::uint32_t count = 0;
    bool operator==(const Entry&) const = default;
};

// The lines of a subuid file, in order. Blank lines and lines that begin with
// '#' are skipped; any other line that is not "owner:start:count" with
// decimal numbers, or whose range runs past the last uid, makes the whole
// text an error (of kind InvalidData, naming the line).
[[nodiscard]] Result<std::vector<Entry>> parse(std::string_view text);

// The uid of an owner as written: the number itself, or what the user
// database says of the name; nothing when it knows no such user.
using Resolve = std::function<std::optional<std::uint32_t>(const std::string& owner)>;

// The uid of a login name through the user database; digits are taken as a uid.
[[nodiscard]] std::optional<std::uint32_t> resolve_user(const std::string& owner);

// The ranges with their owners' uids, looked up by uid.
class Ranges {
   public:
    Ranges() = default;
    // Entries whose owner is unknown are left out; so are empty ranges.
    Ranges(const std::vector<Entry>& entries, const Resolve& resolve);

    // The owner of the first range (in file order) that holds `uid`; nothing
    // when none does. Root is never anyone's subordinate.
    [[nodiscard]] std::optional<std::uint32_t> owner_of(std::uint32_t uid) const;
    [[nodiscard]] std::size_t size() const { return ranges_.size(); }

   private:
    struct Range {
        std::uint32_t owner;
        std::uint32_t start;
        std::uint32_t count;
    };
    std::vector<Range> ranges_;
};

// The identity of a file as of one look (device, inode, size, change times):
// a file whose identity is unchanged need not be read again.
struct Stamp {
    std::uint64_t dev = 0, ino = 0;
    std::int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
    bool present = false;
    bool operator==(const Stamp&) const = default;
};

// Looks at the file without reading it; an error other than its absence is returned.
[[nodiscard]] Result<Stamp> stamp(const std::string& path);

// Reads and parses the file (at most 1 MiB).
[[nodiscard]] Result<std::vector<Entry>> read(const std::string& path);

}  // namespace tunnel::subuid
