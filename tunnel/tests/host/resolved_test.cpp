// The busctl client against answers a real busctl will not give on demand
// (through a stand-in at its fixed path), and the link configuration against
// the real systemd-resolved, both in the test's own namespaces.
#include "resolved.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "link.hpp"
#include "resolved_fixture.hpp"
#include "support.hpp"

namespace tunnel::resolved {
namespace {

using support::must;
using support::read_file;
using support::write_file;

const std::string COMMON = "--system --no-pager --auto-start=no --timeout=3";
const std::string MANAGER = "call org.freedesktop.resolve1 /org/freedesktop/resolve1 org.freedesktop.resolve1.Manager";

// A busctl that writes each command line to a log and answers from files: the
// process id, the link path, the link state, and for a method named in a
// fail-METHOD file that file's text on standard error and a failure.
const char* FAKE_BUSCTL = R"(#!/bin/bash
dir=/run/fake-busctl
echo "$*" >> $dir/log
shift 4
if [ "$1" = get-property ]; then cat $dir/state; exit 0; fi
method=$5
if [ -f "$dir/fail-$method" ]; then cat "$dir/fail-$method" >&2; exit 1; fi
case "$method" in
    GetConnectionUnixProcessID) cat $dir/pid ;;
    GetLink) cat $dir/link ;;
esac
)";

class FakeBusctl : public ::testing::Test {
   protected:
    void SetUp() override {
        must("mkdir -p /run/fake-busctl");
        answer("pid", fmt::format("u {}\n", ::getpid()));
        answer("link", "o \"/org/freedesktop/resolve1/link/_37\"\n");
        // One line for each property, in the order the client asks: DNS, Domains, DefaultRoute,
        // LLMNR, DNSOverTLS, DNSSECNegativeTrustAnchors.
        answer("state", "a(iay) 0\na(sb) 0\nb false\ns \"yes\"\ns \"no\"\nas 0\n");
        support::standin("/usr/bin", "busctl", FAKE_BUSCTL);
    }

    // The script reads its files on every run, so a new text takes effect with the next busctl
    // call.
    static void answer(const std::string& file, const std::string& text) {
        write_file("/run/fake-busctl/" + file, text);
    }

    // The command lines run since the last call, without the common arguments.
    static std::vector<std::string> calls() {
        std::vector<std::string> lines;
        std::string log = read_file("/run/fake-busctl/log");
        // Removing the log is what limits the next call to newer lines; the script's append
        // creates it again. With nothing run in between there is no file, hence -f.
        must("rm -f /run/fake-busctl/log");
        std::size_t start = 0;
        while (start < log.size()) {
            const auto end = log.find('\n', start);
            std::string line = log.substr(start, end - start);
            // Without the npos case, end + 1 would wrap to 0 and the loop would start over for
            // ever on a last line that lacks its newline.
            start = end == std::string::npos ? log.size() : end + 1;
            EXPECT_TRUE(line.starts_with(COMMON + " ")) << line;
            // A failed EXPECT above does not stop the test, so a line shorter than the prefix can
            // get here; the min keeps substr from throwing and yields an empty string instead.
            lines.push_back(line.substr(std::min(line.size(), COMMON.size() + 1)));
        }
        return lines;
    }
};

// The shapes of the answer are the unit tier's (ParsePid); here, the call that
// asks for it and the answer read through.
TEST_F(FakeBusctl, AsksTheBusForTheProcessIdOfResolved) {
    answer("pid", "u 731\n");
    EXPECT_EQ(pid(), 731u);
    EXPECT_EQ(calls(), std::vector<std::string>{"call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus "
                                                "GetConnectionUnixProcessID s org.freedesktop.resolve1"});
}

TEST_F(FakeBusctl, ReadsLinkPaths) {
    struct Case {
        std::string answer;
        std::optional<std::string> path;
    };
    // The accepted path comes back without its type letter, quotes and newline. The refused ones
    // have a character outside the escaping, and nothing after the last slash.
    const Case cases[] = {
        {"o \"/org/freedesktop/resolve1/link/_37\"\n", "/org/freedesktop/resolve1/link/_37"},
        {"o \"/org/freedesktop/resolve1/link/_3-7\"\n", std::nullopt},
        {"o \"/org/freedesktop/resolve1/link/\"\n", std::nullopt},
    };
    for (const auto& c : cases) {
        answer("link", c.answer);
        const auto got = link_path(7);
        if (c.path)
            EXPECT_EQ(got, *c.path) << c.answer;
        else
            EXPECT_EQ(got, std::unexpected(
                               make_error(Kind::Other, "resolved answered a link path this helper does not read")))
                << c.answer;
    }
    // Each round logs the same command, so the first line stands for all three.
    EXPECT_EQ(calls().front(), MANAGER + " GetLink i 7");
}

TEST_F(FakeBusctl, AFailureCarriesBusctlsMessage) {
    // Blank space is trimmed at both ends of the error text, unlike normal output, which is kept
    // whole.
    answer("fail-GetConnectionUnixProcessID", "\n  Call failed: Could not get PID of name: no such name \n\n");
    EXPECT_EQ(pid(),
              std::unexpected(make_error(Kind::Other, "busctl: Call failed: Could not get PID of name: no such name")));
    // An empty file still counts as present for the script's -f test, so the call fails with no
    // text and only the prefix is left.
    answer("fail-GetLink", "");
    EXPECT_EQ(link_path(1), std::unexpected(make_error(Kind::Other, "busctl: ")));
}

TEST_F(FakeBusctl, OutputIsPassedOnUnchangedAndLossy) {
    // The byte ff is never valid UTF-8 and comes back as U+FFFD, the bytes ef bf bd, while both
    // newlines survive.
    answer("state", "s \"a\xff\"\n\n");
    EXPECT_EQ(properties("/org/freedesktop/resolve1/link/_37"), "s \"a\xef\xbf\xbd\"\n\n");
    EXPECT_EQ(calls(),
              std::vector<std::string>{"get-property org.freedesktop.resolve1 /org/freedesktop/resolve1/link/_37 "
                                       "org.freedesktop.resolve1.Link DNS Domains DefaultRoute LLMNR DNSOverTLS "
                                       "DNSSECNegativeTrustAnchors"});
}

TEST(Busctl, MissingAtBothPathsStartsNothing) {
    support::hide("/usr/bin", "busctl");
    // Stops the test if a busctl can still be found by the other path, since the calls below would
    // then run it.
    ASSERT_FALSE(std::filesystem::exists("/bin/busctl"));
    const auto missing = std::unexpected(make_error(Kind::NotFound, "busctl is not installed"));
    EXPECT_EQ(busctl({"status"}), missing);
    EXPECT_EQ(pid(), missing);
    EXPECT_EQ(link_path(1), missing);
    EXPECT_EQ(properties("/org/freedesktop/resolve1/link/_31"), missing);
}

TEST(Interfaces, AreWhatTheProcessSees) {
    // A veth link is created with both its ends, so this one command adds two names beside lo.
    support::must("ip link add ctuna type veth peer name peera");
    using Names = std::set<std::string>;
    EXPECT_EQ(interfaces("/proc/self"), (Names{"ctuna", "lo", "peera"}));
    EXPECT_EQ(interfaces("/proc/nonexistent"), std::unexpected(os_error(ENOENT)));
}

// The six Set calls, in order, for link 3 at 127.83.72.1.
std::vector<std::string> sets(std::uint32_t index) {
    // busctl takes a signature and then the flattened values, with a count before each array. For
    // link 3, "ia(iay) 3 1 2 4 127 83 72 1" is one server, family 2 (IPv4), 4 address bytes.
    const std::string i = std::to_string(index);
    return {
        MANAGER + " SetLinkDomains ia(sb) " + i + " 1 corvane true",
        MANAGER + " SetLinkDefaultRoute ib " + i + " false",
        MANAGER + " SetLinkLLMNR is " + i + " no",
        MANAGER + " SetLinkDNSSECNegativeTrustAnchors ias " + i + " 1 corvane",
        MANAGER + " SetLinkDNSOverTLS is " + i + " no",
        MANAGER + " SetLinkDNS ia(iay) " + i + " 1 2 4 127 83 72 1",
    };
}

std::vector<std::string> looks(std::uint32_t index) {
    return {MANAGER + " GetLink i " + std::to_string(index),
            "get-property org.freedesktop.resolve1 /org/freedesktop/resolve1/link/_37 org.freedesktop.resolve1.Link "
            "DNS Domains DefaultRoute LLMNR DNSOverTLS DNSSECNegativeTrustAnchors"};
}

// Lets an expected log be written as a chain of phases. The left side is taken by value, so the
// lists being joined stay unchanged.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(FakeBusctl, CheckAppliesInOrderAndStopsAtTheFirstFailure) {
    support::dummy_ip();
    std::optional<std::string> remembered;
    answer("fail-SetLinkLLMNR", "Call failed: LLMNR is not for this link\n");
    EXPECT_EQ(apply_if_changed(remembered, ::getpid()),
              std::unexpected(make_error(Kind::Other, "busctl: Call failed: LLMNR is not for this link")));
    const auto index = link::ifindex(DUMMY_NAME);
    ASSERT_TRUE(index);
    const auto all = sets(*index);
    // SetLinkLLMNR is the third call, and the failing call is logged too, so three lines are
    // expected and the last three settings are never tried.
    EXPECT_EQ(calls(), looks(*index) + std::vector<std::string>(all.begin(), all.begin() + 3));
    // Nothing is remembered after a failure, which is what makes the next round apply everything
    // again.
    EXPECT_EQ(remembered, std::nullopt);

    // Everything again, from the first call.
    must("rm /run/fake-busctl/fail-SetLinkLLMNR");
    EXPECT_EQ(apply_if_changed(remembered, ::getpid()), true);
    // The first look-up decides whether to apply; the second reads the link back, and that reading
    // is what gets remembered, not the values sent.
    EXPECT_EQ(calls(), looks(*index) + all + looks(*index));
    EXPECT_EQ(remembered, read_file("/run/fake-busctl/state"));

    // Nothing changed: only the look-ups.
    EXPECT_EQ(apply_if_changed(remembered, ::getpid()), false);
    EXPECT_EQ(calls(), looks(*index));

    // Someone changed the link: applied again.
    answer("state", "a(iay) 0\n");
    EXPECT_EQ(apply_if_changed(remembered, ::getpid()), true);
    EXPECT_EQ(calls(), looks(*index) + all + looks(*index));
    EXPECT_EQ(remembered, "a(iay) 0\n");
}

const Error OTHER_NAMESPACE = make_error(Kind::Other,
                                         "systemd-resolved sees other network interfaces than the helper, so it runs "
                                         "in another network namespace");

// A process in a network namespace of its own, made ready by `setup`.
std::uint32_t elsewhere(const std::string& setup) {
    // unshare and bash each exec the next program, so $!, $$ and the final sleep share one process
    // id. The redirection keeps the background process from holding the command's output open.
    // `setup` sits inside single quotes and so must contain none.
    const std::string pid = must("unshare --net bash -c 'ip link set lo up; " + setup +
                                 "; touch /run/ready.$$; exec sleep 600' "
                                 ">/dev/null 2>&1 & echo $!");
    // Polls for up to 200 × 0.01 s, about 2 s, and fails if the marker never appears. The substr
    // drops the newline that echo put after the number.
    must("for i in $(seq 200); do [ -e /run/ready." + pid.substr(0, pid.size() - 1) +
         " ] && exit 0; sleep 0.01; done; exit 1");
    return static_cast<std::uint32_t>(std::stoul(pid));
}

TEST_F(FakeBusctl, CheckRefusesAnotherNetworkNamespace) {
    support::dummy_ip();
    std::optional<std::string> remembered;
    // Other interfaces altogether.
    EXPECT_EQ(apply_if_changed(remembered, elsewhere("true")), std::unexpected(OTHER_NAMESPACE));
    // The same names, but its ctundns has another index.
    ASSERT_TRUE(apply_if_changed(remembered, ::getpid()));
    const auto index = link::ifindex(DUMMY_NAME);
    ASSERT_TRUE(index);
    // The index is read from if_inet6, which lists a link only once it has an IPv6 address, so the
    // setup waits for ctundns to show up there.
    const auto twin = elsewhere(
        "ip link add dnspeer type veth peer name ctundns; ip link set ctundns up; ip link set dnspeer up; "
        "for i in $(seq 250); do grep -q ctundns /proc/net/if_inet6 && break; sleep 0.02; done");
    // These three checks pin down the case: same names, an index that can be read, and one that
    // differs. Otherwise the refusal below could have another cause.
    ASSERT_EQ(interfaces(fmt::format("/proc/{}", twin)), interfaces("/proc/self"));
    ASSERT_NE(if_inet6_index(read_file(fmt::format("/proc/{}/net/if_inet6", twin)), DUMMY_NAME), std::nullopt);
    ASSERT_NE(if_inet6_index(read_file(fmt::format("/proc/{}/net/if_inet6", twin)), DUMMY_NAME), index);
    // Discards the commands of the earlier successful apply, so that the empty list below shows
    // the refusal comes before any busctl call.
    calls();
    EXPECT_EQ(apply_if_changed(remembered, twin), std::unexpected(OTHER_NAMESPACE));
    EXPECT_EQ(calls(), std::vector<std::string>{});
    // An unreadable process: its error.
    EXPECT_EQ(apply_if_changed(remembered, 999999), std::unexpected(os_error(ENOENT)));
}

TEST(RealResolved, TakesTheSettings) {
    support::dummy_ip();
    support::resolved_up();
    const auto found = pid();
    ASSERT_TRUE(found) << found.error().text;
    EXPECT_EQ(*found, static_cast<std::uint32_t>(support::resolved_pid()));

    std::optional<std::string> remembered;
    const auto first = apply_if_changed(remembered, *found);
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_TRUE(*first);
    // This is the real service's own reading of the six settings, in the property order, and the
    // text later look-ups are compared with.
    EXPECT_EQ(remembered,
              "a(iay) 1 2 4 127 83 72 1\na(sb) 1 \"corvane\" true\nb false\ns \"no\"\ns \"no\"\nas 1 \"corvane\"\n");
    EXPECT_EQ(apply_if_changed(remembered, *found), false);

    const std::string status = must(support::resolvectl_command("status ctundns"));
    EXPECT_NE(status.find("DNS Servers: 127.83.72.1"), std::string::npos) << status;
    // The tilde is how resolvectl marks a domain used only for routing, the "true" sent with
    // SetLinkDomains; the minus signs below mean switched off.
    EXPECT_NE(status.find("DNS Domain: ~corvane"), std::string::npos) << status;
    EXPECT_NE(status.find("-DefaultRoute -LLMNR"), std::string::npos) << status;

    // A link it does not know.
    EXPECT_EQ(link_path(999), std::unexpected(make_error(Kind::Other, "busctl: Call failed: Link 999 not known")));
}

}  // namespace
}  // namespace tunnel::resolved
