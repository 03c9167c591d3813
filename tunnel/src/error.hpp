// Errors as values: a kind named after the standard system error categories,
// a one-line text, and at most one payload (the addresses another user holds).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "held.hpp"

namespace tunnel {

enum class Kind {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    ResourceBusy,
    StorageFull,
    ReadOnlyFilesystem,
    NotADirectory,
    IsADirectory,
    DirectoryNotEmpty,
    InvalidFilename,
    ArgumentListTooLong,
    NetworkDown,
    NetworkUnreachable,
    HostUnreachable,
    Other,
    Uncategorized,
};

// The kind's own description, shown by an error that has no text of its own.
[[nodiscard]] std::string_view describe(Kind kind);

// The category an error number belongs to.
[[nodiscard]] Kind kind_of_errno(int number);

struct Error {
    Kind kind = Kind::Other;
    std::string text;
    std::optional<Held> held;
    // The error number of a system call's failure (os_error), else 0.
    int os = 0;

    friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

// A failure nobody needs to see the value of: success carries nothing.
using Status = Result<void>;

// An error made by the program: its message is its text.
[[nodiscard]] Error make_error(Kind kind, std::string text);

// An error that has only a kind: its text is the kind's description.
[[nodiscard]] Error kind_error(Kind kind);

// A system call's failure: the kind its number maps to, and the system's
// description followed by " (os error N)".
[[nodiscard]] Error os_error(int number);

[[nodiscard]] inline std::unexpected<Error> fail(Kind kind, std::string text) {
    return std::unexpected(make_error(kind, std::move(text)));
}
[[nodiscard]] inline std::unexpected<Error> fail_os(int number) {
    return std::unexpected(os_error(number));
}
[[nodiscard]] inline std::unexpected<Error> fail(Error error) {
    return std::unexpected(std::move(error));
}

}  // namespace tunnel
