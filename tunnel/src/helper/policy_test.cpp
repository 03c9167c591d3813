// When a connection's requests are put to the administrator's policy, with
// what details, and what a refusal or a silent polkit makes of them.
#include "policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace helper::policy {
namespace {

using tunnel::Kind;
using tunnel::wire::Reply;
using tunnel::wire::Request;
namespace polkit = tunnel::polkit;

tunnel::Ipv4 v4(const char* t) { return *tunnel::parse_ipv4(t); }
tunnel::Ipv6 v6(const char* t) { return *tunnel::parse_ipv6(t); }

Request open(const char* name) { return Request{Request::Open{{name, v6("fd00:1::1"), v4("198.18.0.1"), 1280}}}; }
Request routes(const char* name, std::vector<tunnel::Ipv4> a4, std::vector<tunnel::Ipv6> a6 = {}) {
    return Request{Request::Routes{name, {std::move(a4), std::move(a6)}}};
}
Request names(std::vector<std::pair<const char*, const char*>> list) {
    Request::Names r;
    for (auto [first, second] : list) r.entries.push_back({first, second, v4("198.18.0.7"), std::nullopt});
    return Request{std::move(r)};
}

// An asker whose polkit answers `verdict` and records what it was asked.
struct Recorder {
    struct Question {
        std::string action;
        polkit::Details details;
    };
    std::vector<Question> asked;
    tunnel::Result<bool> verdict = true;

    Asker asker(std::uint32_t uid) {
        return Asker(uid, Ask([this](std::string_view action, const polkit::Details& details) {
                         asked.push_back({std::string(action), details});
                         return verdict;
                     }));
    }
};

std::string detail(const polkit::Details& details, std::string_view key) {
    for (const auto& [k, v] : details)
        if (k == key) return v;
    return "<none>";
}

const tunnel::Error REFUSED = tunnel::make_error(Kind::PermissionDenied, std::string(polkit::REFUSAL));

TEST(Asker, AsksOncePerAdditionAndNeverForGivingUp) {
    Recorder polkit;
    Asker asker = polkit.asker(4000);
    struct Step {
        Request request;
        Reply reply;         // what the table answered
        const char* action;  // what polkit is asked, or nullptr
        const char* key;
        const char* value;
    };
    const Step steps[] = {
        {open("ctun0"), Reply{Reply::Created{true}}, "com.corvane.tunnel.open", "device", "ctun0"},
        {routes("ctun0", {v4("198.18.0.7"), v4("198.18.0.8")}), Reply{Reply::Done{}}, "com.corvane.tunnel.routes",
         "routes4", "198.18.0.7/32 198.18.0.8/32"},
        // one of them given up: nothing added, nothing asked
        {routes("ctun0", {v4("198.18.0.7")}), Reply{Reply::Done{}}, nullptr, nullptr, nullptr},
        // only the one added again is passed
        {routes("ctun0", {v4("198.18.0.7"), v4("198.18.0.8")}, {v6("fd00:1::7")}), Reply{Reply::Held{}},
         "com.corvane.tunnel.routes", "routes6", "fd00:1::7/128"},
        {routes("ctun0", {v4("198.18.0.7"), v4("198.18.0.8")}, {v6("fd00:1::7")}), Reply{Reply::Done{}}, nullptr,
         nullptr, nullptr},
        {names({{"web", "office"}}), Reply{Reply::Named{true}}, "com.corvane.tunnel.names", "names",
         "web.office.corvane"},
        {names({{"web", "office"}, {"db", "office"}}), Reply{Reply::Named{true}}, "com.corvane.tunnel.names", "names",
         "db.office.corvane"},
        {names({}), Reply{Reply::Named{true}}, nullptr, nullptr, nullptr},
        // a device this connection did not open is the table's to refuse
        {routes("ctun9", {v4("198.18.0.7")}), Reply{Reply::Refused{}}, nullptr, nullptr, nullptr},
        // so is a route that breaks the rules
        {routes("ctun0", {v4("10.0.0.1")}), Reply{Reply::Refused{}}, nullptr, nullptr, nullptr},
        {Request{Request::Close{"ctun0"}}, Reply{Reply::Done{}}, nullptr, nullptr, nullptr},
        // after the close the device is unknown here
        {routes("ctun0", {v4("198.18.0.9")}), Reply{Reply::Refused{}}, nullptr, nullptr, nullptr},
        {open("ctun0"), Reply{Reply::Created{true}}, "com.corvane.tunnel.open", "ipv4", "198.18.0.1"},
        // the reopened device holds no routes yet
        {routes("ctun0", {v4("198.18.0.7")}), Reply{Reply::Done{}}, "com.corvane.tunnel.routes", "routes4_count", "1"},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const auto& step = steps[i];
        const std::size_t before = polkit.asked.size();
        EXPECT_EQ(asker.judge(step.request), std::nullopt) << i;
        asker.answered(step.request, step.reply);
        if (!step.action) {
            EXPECT_EQ(polkit.asked.size(), before) << i;
            continue;
        }
        ASSERT_EQ(polkit.asked.size(), before + 1) << i;
        EXPECT_EQ(polkit.asked.back().action, step.action) << i;
        EXPECT_EQ(detail(polkit.asked.back().details, step.key), step.value) << i;
    }
}

TEST(Asker, ARefusedAdditionIsAskedAgainNextTime) {
    Recorder polkit;
    Asker asker = polkit.asker(4000);
    ASSERT_EQ(asker.judge(open("ctun0")), std::nullopt);
    asker.answered(open("ctun0"), Reply{Reply::Created{true}});
    polkit.verdict = false;
    const Request r = routes("ctun0", {v4("198.18.0.7")});
    EXPECT_EQ(asker.judge(r), REFUSED);
    asker.answered(r, Reply{Reply::Refused{Kind::PermissionDenied, std::string(polkit::REFUSAL)}});
    EXPECT_EQ(asker.judge(r), REFUSED);
    EXPECT_EQ(polkit.asked.size(), 3u);
}

TEST(Asker, NoAnswerIsARefusal) {
    Recorder polkit;
    polkit.verdict = tunnel::fail(Kind::TimedOut, "busctl: Connection timed out");
    Asker asker = polkit.asker(4000);
    EXPECT_EQ(asker.judge(open("ctun0")), REFUSED);
    EXPECT_EQ(asker.judge(names({{"web", "office"}})), REFUSED);
}

TEST(Asker, RootAndAnAskerWithoutPolkitAreNeverAsked) {
    Recorder polkit;
    polkit.verdict = false;
    Asker root = polkit.asker(0);
    EXPECT_EQ(root.judge(open("ctun0")), std::nullopt);
    Asker none(4000, std::nullopt);
    EXPECT_EQ(none.judge(open("ctun0")), std::nullopt);
    EXPECT_TRUE(polkit.asked.empty());
}

TEST(Asker, ABrokenOpenIsTheTablesToRefuse) {
    Recorder polkit;
    Asker asker = polkit.asker(4000);
    EXPECT_EQ(asker.judge(open("eth0")), std::nullopt);
    EXPECT_EQ(asker.judge(names({{"-bad", "office"}})), std::nullopt);
    EXPECT_TRUE(polkit.asked.empty());
}

}  // namespace
}  // namespace helper::policy
