// When the tool colours its words, and how.
#include "paint.hpp"

#include <gtest/gtest.h>

namespace ctl {
namespace {

// Each row that expects false departs from an accepted row in a single condition, so a failure
// points at the check that broke.
TEST(CtlPaint, ColourOnlyOnATerminalThatWantsIt) {
    struct Case {
        bool terminal;
        bool option;
        const char* no_color;
        const char* term;
        bool wanted;
    };
    const Case cases[] = {
        {true, true, nullptr, "xterm-256color", true},
        {true, true, "", "xterm", true},  // an empty NO_COLOR is no NO_COLOR
        {false, true, nullptr, "xterm", false},
        {true, false, nullptr, "xterm", false},  // --no-color
        {true, true, "1", "xterm", false},
        {true, true, "0", "xterm", false},  // any value but the empty one
        {true, true, nullptr, "dumb", false},
        {true, true, nullptr, nullptr, false},
    };
    // The message puts "(unset)" in place of a null pointer, since streaming a null char pointer
    // is undefined.
    for (const auto& c : cases)
        EXPECT_EQ(color_wanted(c.terminal, c.option, c.no_color, c.term), c.wanted)
            << c.terminal << c.option << (c.no_color ? c.no_color : "(unset)") << " " << (c.term ? c.term : "(unset)");
}

TEST(CtlPaint, WordsWrappedOnlyWhenOn) {
    const Paint on{true};
    const Paint off{};
    // The expected strings spell the escapes out in full, closing reset included, so a changed
    // code or a lost reset fails here.
    EXPECT_EQ(on.heading("DEVICE"), "\033[1mDEVICE\033[0m");
    EXPECT_EQ(on.good("yes"), "\033[32myes\033[0m");
    EXPECT_EQ(on.warn("no"), "\033[33mno\033[0m");
    EXPECT_EQ(on.bad("refused"), "\033[1;31mrefused\033[0m");
    // With the flag off not even a lone reset may be added; the bytes must equal the input.
    for (const auto& text : {off.heading("DEVICE"), off.good("DEVICE"), off.warn("DEVICE"), off.bad("DEVICE")})
        EXPECT_EQ(text, "DEVICE");
}

}  // namespace
}  // namespace ctl
