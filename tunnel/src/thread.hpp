// Every thread of the helper starts here: named as ps and top show it, and a
// failure to start is an error value. The standard library reports that
// failure by throwing; nothing past this header sees the exception.
#pragma once

#include <cerrno>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "error.hpp"

namespace tunnel::thread {

// Names the calling thread, cut to the 15 bytes the kernel keeps.
void name_thread(const std::string& name);

// Starts `body` on a thread of its own named `name`; the thread (to join or
// detach), or the error that kept it from starting. A body that does not
// start is destroyed here, with whatever it owns.
template <class Body>
[[nodiscard]] Result<std::thread> start_thread(std::string name, Body body) {
    try {
        return std::thread([name = std::move(name), body = std::move(body)]() mutable {
            name_thread(name);
            body();
        });
    } catch (const std::system_error& e) {
        return fail_os(e.code().value());
    } catch (const std::bad_alloc&) {
        return fail_os(ENOMEM);
    }
}

}  // namespace tunnel::thread
