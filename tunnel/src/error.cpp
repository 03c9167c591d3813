#include "error.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace tunnel {

// The views point at string literals and stay valid for the whole run. The switch has no default,
// so compilers that check enum switches can warn when a new kind lacks a text.
std::string_view describe(Kind kind) {
    switch (kind) {
        case Kind::NotFound: return "entity not found";
        case Kind::PermissionDenied: return "permission denied";
        case Kind::ConnectionRefused: return "connection refused";
        case Kind::ConnectionReset: return "connection reset";
        case Kind::ConnectionAborted: return "connection aborted";
        case Kind::NotConnected: return "not connected";
        case Kind::AddrInUse: return "address in use";
        case Kind::AddrNotAvailable: return "address not available";
        case Kind::BrokenPipe: return "broken pipe";
        case Kind::AlreadyExists: return "entity already exists";
        case Kind::WouldBlock: return "operation would block";
        case Kind::InvalidInput: return "invalid input parameter";
        case Kind::InvalidData: return "invalid data";
        case Kind::TimedOut: return "timed out";
        case Kind::WriteZero: return "write zero";
        case Kind::Interrupted: return "operation interrupted";
        case Kind::Unsupported: return "unsupported";
        case Kind::UnexpectedEof: return "unexpected end of file";
        case Kind::OutOfMemory: return "out of memory";
        case Kind::ResourceBusy: return "resource busy";
        case Kind::StorageFull: return "no storage space";
        case Kind::ReadOnlyFilesystem: return "read-only filesystem or storage medium";
        case Kind::NotADirectory: return "not a directory";
        case Kind::IsADirectory: return "is a directory";
        case Kind::DirectoryNotEmpty: return "directory not empty";
        case Kind::InvalidFilename: return "invalid filename";
        case Kind::ArgumentListTooLong: return "argument list too long";
        case Kind::NetworkDown: return "network down";
        case Kind::NetworkUnreachable: return "network unreachable";
        case Kind::HostUnreachable: return "host unreachable";
        case Kind::Other: return "other error";
        case Kind::Uncategorized: return "uncategorized error";
    }
    // Reached only by a value that is none of the enumerators, such as a cast integer; without it
    // the function would end without returning.
    return "other error";
}

// Several numbers may share a kind, so the number cannot be recovered from it; os_error keeps it
// in the text. No number maps to InvalidData, WriteZero, UnexpectedEof or Other, so an error of
// these kinds does not come from here.
Kind kind_of_errno(int number) {
    switch (number) {
        // On Linux EWOULDBLOCK is the same number, and a case of its own would be a duplicate
        // label.
        case EAGAIN: return Kind::WouldBlock;
        case EINTR: return Kind::Interrupted;
        case ENOENT: return Kind::NotFound;
        case EEXIST: return Kind::AlreadyExists;
        case EACCES:
        case EPERM: return Kind::PermissionDenied;
        case ETIMEDOUT: return Kind::TimedOut;
        case EINVAL: return Kind::InvalidInput;
        case EADDRINUSE: return Kind::AddrInUse;
        case EADDRNOTAVAIL: return Kind::AddrNotAvailable;
        case ECONNREFUSED: return Kind::ConnectionRefused;
        case ECONNRESET: return Kind::ConnectionReset;
        case ECONNABORTED: return Kind::ConnectionAborted;
        case ENOTCONN: return Kind::NotConnected;
        case EPIPE: return Kind::BrokenPipe;
        case ENOMEM: return Kind::OutOfMemory;
        case EBUSY: return Kind::ResourceBusy;
        case ENOSPC: return Kind::StorageFull;
        case EROFS: return Kind::ReadOnlyFilesystem;
        case ENOTDIR: return Kind::NotADirectory;
        case EISDIR: return Kind::IsADirectory;
        case ENOTEMPTY: return Kind::DirectoryNotEmpty;
        case ENAMETOOLONG: return Kind::InvalidFilename;
        case E2BIG: return Kind::ArgumentListTooLong;
        case ENETDOWN: return Kind::NetworkDown;
        case ENETUNREACH: return Kind::NetworkUnreachable;
        case EHOSTUNREACH: return Kind::HostUnreachable;
        case ENOSYS:
        case EOPNOTSUPP: return Kind::Unsupported;
        default: return Kind::Uncategorized;
    }
}

Error make_error(Kind kind, std::string text) { return Error{kind, std::move(text), std::nullopt}; }

// Error owns its text, so the view is copied into a string.
Error kind_error(Kind kind) { return Error{kind, std::string(describe(kind)), std::nullopt}; }

Error os_error(int number) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in the buffer.
    const char* text = strerror_r(number, buffer, sizeof buffer);
    return Error{kind_of_errno(number), fmt::format("{} (os error {})", text, number), std::nullopt, number};
}

}  // namespace tunnel
