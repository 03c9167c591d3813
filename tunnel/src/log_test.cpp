#include "log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tunnel {
namespace {

struct QuoteCase {
    std::string name;
    std::string expected;
};

TEST(Quoted, EscapesEveryKindOfCharacter) {
    const QuoteCase cases[] = {
        {"ctun0", R"("ctun0")"},
        {"", R"("")"},
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"\t\r\n", R"("\t\r\n")"},
        {std::string("a\0b", 3), R"("a\0b")"},
        {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
        {"\xc2\x85", R"("\u{85}")"},                   // NEL, a C1 control
        {"\xe2\x80\xa8", R"("\u{2028}")"},             // line separator
        {"\xef\xbb\xbf", R"("\u{feff}")"},             // byte order mark
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},            // printable non-ASCII stays
        {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},        // not UTF-8: U+FFFD
        {"x\xe2\x80", "\"x\xef\xbf\xbd\""},            // truncated sequence: one U+FFFD
        {"'", R"("'")"},
    };
    for (const auto& c : cases) EXPECT_EQ(quoted_name(c.name), c.expected) << c.expected;
}

TEST(Quoted, ListsAreBracketed) {
    EXPECT_EQ(quoted_names({}), "[]");
    const std::vector<std::string> two{"ctun0", "ctun1"};
    EXPECT_EQ(quoted_names(two), R"(["ctun0", "ctun1"])");
}

TEST(Utf8, LossyReplacesEachBadSequence) {
    EXPECT_EQ(lossy_utf8("plain"), "plain");
    EXPECT_EQ(lossy_utf8("\xc3\x28"), "\xef\xbf\xbd(");
    EXPECT_EQ(lossy_utf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // a surrogate
    EXPECT_EQ(lossy_utf8("\xf0\x9f\x98"), "\xef\xbf\xbd");                         // cut emoji
    EXPECT_TRUE(valid_utf8("\xf0\x9f\x98\x80"));
    EXPECT_FALSE(valid_utf8("\xc0\x80"));  // overlong NUL
    EXPECT_FALSE(valid_utf8("\xf4\x90\x80\x80"));  // past U+10FFFF
}

}  // namespace
}  // namespace tunnel

namespace tunnel {
namespace {

// Captures what log_line writes to standard error.
std::string logged(std::string_view line) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    log_line(line);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(pipe_fds[1]);
    std::string out;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    return out;
}

TEST(LogLine, OneMessageIsOneLine) {
    EXPECT_EQ(logged("listening at /run/x"), "listening at /run/x\n");
    EXPECT_EQ(logged("iptables: Another app holds the lock.\nPerhaps use -w?\r"),
              "iptables: Another app holds the lock.\\nPerhaps use -w?\\r\n");
}

}  // namespace
}  // namespace tunnel
