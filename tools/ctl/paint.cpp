/*
 * Wraps words in terminal escape sequences and decides whether a stream gets them at all.
 * paint_for gathers the facts (isatty and two environment variables), color_wanted judges them
 * without touching the environment, and the resulting flag is what the four Paint methods hand to
 * wrapped.
 */
#include "paint.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace ctl {

namespace {

constexpr std::string_view RESET = "\033[0m";

std::string wrapped(bool on, std::string_view start, std::string_view text) {
    if (!on) return std::string(text);
    std::string out;
    out.reserve(start.size() + text.size() + RESET.size());
    out += start;
    out += text;
    out += RESET;
    return out;
}

}  // namespace

std::string Paint::heading(std::string_view text) const { return wrapped(on, "\033[1m", text); }
std::string Paint::good(std::string_view text) const { return wrapped(on, "\033[32m", text); }
std::string Paint::warn(std::string_view text) const { return wrapped(on, "\033[33m", text); }
std::string Paint::bad(std::string_view text) const { return wrapped(on, "\033[1;31m", text); }

bool color_wanted(bool terminal, bool option, const char* no_color, const char* term) {
    if (!terminal || !option) return false;
    // NO_COLOR set to anything but the empty string turns colour off.
    if (no_color != nullptr && *no_color != '\0') return false;
    // The null check has to come first, because building a string_view from a null pointer is
    // undefined.
    return term != nullptr && std::string_view(term) != "dumb";
}

Paint paint_for(int fd, bool option) {
    // isatty returns 0 for a bad descriptor as well as for a pipe or file, so an error also means
    // no colour.
    return {color_wanted(::isatty(fd) == 1, option, std::getenv("NO_COLOR"), std::getenv("TERM"))};
}

}  // namespace ctl
