// The C interface against a scripted helper on a socket of its own: what each
// reply becomes, what bad arguments and bad replies give, and that nothing is
// left open afterwards (/proc/self/fd counts the same before and after).
#include <corvane-tunnel/client.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "seqpacket.hpp"
#include "support.hpp"
#include "wire.hpp"

namespace {

namespace wire = tunnel::wire;
namespace seqpacket = tunnel::seqpacket;
using namespace std::chrono_literals;

// Listing the directory opens a descriptor that is counted as well. It is there in both counts of
// a test, so the comparison still holds.
std::size_t open_fds() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// What the scripted helper sends for one request: raw bytes with so many
// descriptors, or nothing and the end of the connection.
struct Scripted {
    tunnel::Bytes bytes;
    // How many descriptors travel with the bytes; tests set a wrong number on purpose to see that
    // the client closes the extra ones.
    int fds = 0;
    // Ends the connection after the request has been read, so the client fails while waiting for
    // the reply and not while sending.
    bool hang_up = false;
};

// Sends one message with `count` descriptors of /dev/null attached. The receiver gets duplicates,
// so the local ones must be closed here or they would upset the tests' descriptor counts.
void send_with(int socket, const tunnel::Bytes& bytes, int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // CMSG_SPACE includes the padding needed to hold the data, while cmsg_len below leaves the
    // trailing padding out. On 64-bit Linux a single descriptor takes 24 bytes of space with a
    // length of 20.
    std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
    // With no descriptors the control fields stay zero, so the message carries no ancillary data
    // at all.
    if (!fds.empty()) {
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    // MSG_NOSIGNAL turns a vanished client into a failed expectation instead of a SIGPIPE that
    // would end the test program.
    EXPECT_EQ(::sendmsg(socket, &msg, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    for (int fd : fds) ::close(fd);
}

// One connection, one scripted answer per request; the thread ends with it.
class ScriptedHelper {
   public:
    explicit ScriptedHelper(std::vector<Scripted> script) : script_(std::move(script)) {
        // The socket is bound here and not in the thread, so a test can connect as soon as the
        // constructor returns without racing the thread.
        auto listener = seqpacket::Listener::bind(path());
        EXPECT_TRUE(listener) << listener.error().text;
        thread_ = std::thread([this, l = std::move(*listener)]() mutable {
            // The time limit lets the thread end, and so the join return, when a test fails before
            // it has connected.
            auto accepted = l.accept(10s);
            if (!accepted || !*accepted) return;
            auto& socket = (*accepted)->socket;
            for (const auto& step : script_) {
                auto message = socket.recv();
                // Receiving fails once the client disconnects, so a script may hold more steps
                // than the test uses.
                if (!message) return;
                // Written by the thread without a lock, which is why tests must call join() before
                // they read it.
                requests.push_back(message->bytes);
                if (step.hang_up) return;
                send_with(socket.fd(), step.bytes, step.fds);
            }
        });
    }
    // A std::thread that is still joinable when destroyed ends the program, so the join also has
    // to happen when a test leaves early.
    ~ScriptedHelper() { join(); }
    void join() {
        // Makes a second join harmless: tests join by hand to read `requests`, and the destructor
        // calls this again.
        if (thread_.joinable()) thread_.join();
    }
    [[nodiscard]] std::string path() const { return (dir_ / "helper.sock").string(); }

    std::vector<tunnel::Bytes> requests;  // read after join()

   private:
    support::TempDir dir_;
    std::vector<Scripted> script_;
    std::thread thread_;
};

tunnel::Bytes reply(const wire::Reply& r) { return wire::Reply::encode(r); }

// The name points to a string literal, so the struct can be returned and copied without a lifetime
// problem. The IPv6 octets left out are zero, which makes the address fd00:1::.
corvane_device_spec ctun0_spec() {
    corvane_device_spec spec{"ctun0", {{198, 18, 0, 1}}, {{0xfd, 0, 0, 1}}, 1280};
    return spec;
}

TEST(CApi, EveryPointerIsChecked) {
    corvane_error error;
    // Not a real client. It is passed only to the corvane_list call whose listing pointer is NULL,
    // and that check returns before the client is looked at.
    corvane_client* client = reinterpret_cast<corvane_client*>(1);
    EXPECT_EQ(corvane_connect(nullptr, 0, nullptr, &error), CORVANE_E_ARGUMENT);
    // Starts at a value other than -1, so the check below proves that corvane_open itself reset
    // it, even though the client was NULL.
    int fd = 7;
    corvane_device_spec spec = ctun0_spec();
    EXPECT_EQ(corvane_open(nullptr, &spec, &fd, nullptr, &error), CORVANE_E_ARGUMENT);
    EXPECT_EQ(fd, -1);
    EXPECT_STREQ(error.text, "the client is NULL");
    // Also leaves out the error record, which must be accepted: the code alone is returned.
    EXPECT_EQ(corvane_open(nullptr, &spec, nullptr, nullptr, nullptr), CORVANE_E_ARGUMENT);
    corvane_listing* listing = reinterpret_cast<corvane_listing*>(1);
    EXPECT_EQ(corvane_list(nullptr, &listing, &error), CORVANE_E_ARGUMENT);
    EXPECT_EQ(listing, nullptr);
    EXPECT_EQ(corvane_list(client, nullptr, &error), CORVANE_E_ARGUMENT);
    EXPECT_EQ(corvane_close(nullptr, "ctun0", &error), CORVANE_E_ARGUMENT);
    EXPECT_EQ(corvane_names(nullptr, nullptr, 0, nullptr, &error), CORVANE_E_ARGUMENT);
    EXPECT_EQ(corvane_routes(nullptr, "ctun0", nullptr, 0, nullptr, 0, nullptr, &error), CORVANE_E_ARGUMENT);
    corvane_ipv4 a4;
    corvane_ipv6 a6;
    char text[CORVANE_ADDRESS_TEXT_MAX];
    EXPECT_EQ(corvane_parse_ipv4(nullptr, &a4), CORVANE_E_ARGUMENT);
    EXPECT_EQ(corvane_parse_ipv6("fd00::1", nullptr), CORVANE_E_ARGUMENT);
    // One above the largest octet, 255, so the parser has to check the range and not just the
    // shape of the text.
    EXPECT_EQ(corvane_parse_ipv4("198.18.0.256", &a4), CORVANE_E_ARGUMENT);
    EXPECT_EQ(corvane_format_ipv4(nullptr, text, sizeof text), CORVANE_E_ARGUMENT);
    ASSERT_EQ(corvane_parse_ipv6("fd00:1::7", &a6), CORVANE_OK);
    // The text needs 10 bytes with its NUL, so 5 must be refused instead of cut short.
    EXPECT_EQ(corvane_format_ipv6(&a6, text, 5), CORVANE_E_ARGUMENT);
    ASSERT_EQ(corvane_format_ipv6(&a6, text, sizeof text), CORVANE_OK);
    EXPECT_STREQ(text, "fd00:1::7");
    EXPECT_EQ(corvane_client_fd(nullptr), -1);
    corvane_disconnect(nullptr);
    corvane_listing_free(nullptr);
    corvane_withheld_free(nullptr);
    EXPECT_STREQ(corvane_code_text(CORVANE_E_NO_LIST), "the helper does not support List");
    EXPECT_STREQ(corvane_version(), "0.1.0");
}

// Arguments the helper could never accept stop here, before anything is sent;
// the connection stays usable.
TEST(CApi, ArgumentsOverTheLimitsAreRefusedBeforeSending) {
    const auto before = open_fds();
    {
        // The script has a single answer, enough for the one valid request at the end. If a bad
        // argument were sent after all, it would use up that answer.
        ScriptedHelper helper({{reply({wire::Reply::Done{}})}});
        corvane_client* client = nullptr;
        corvane_error error;
        ASSERT_EQ(corvane_connect(helper.path().c_str(), 2000, &client, &error), CORVANE_OK) << error.text;
        struct Case {
            std::function<corvane_code()> call;
            const char* text;
        };
        // One entry over each limit: 2001 routes against 2000 here, 257 names against 256 and a
        // 256-byte label against 255 below.
        std::vector<corvane_ipv4> many4(2001);
        std::vector<corvane_name> many_names(257, corvane_name{"a", "b", {{198, 18, 0, 1}}, 0, {}});
        const std::string long_label(256, 'a');
        corvane_name long_name{long_label.c_str(), "b", {{198, 18, 0, 1}}, 0, {}};
        corvane_name null_label{nullptr, "b", {{198, 18, 0, 1}}, 0, {}};
        int fd = -1;
        corvane_device_spec long_device = ctun0_spec();
        // Sixteen bytes, one more than a device name may have.
        long_device.name = "ctun0123456789ab";
        corvane_device_spec null_device = ctun0_spec();
        null_device.name = nullptr;
        // Some cases break two rules, and the expected text fixes which check comes first. 1000
        // routes plus 1001 from a NULL list also exceed 2000, but the NULL list is what gets
        // reported.
        const Case cases[] = {
            {[&] { return corvane_open(client, &long_device, &fd, nullptr, &error); },
             "a device name is at most 15 bytes"},
            {[&] { return corvane_open(client, &null_device, &fd, nullptr, &error); }, "the device name is NULL"},
            {[&] { return corvane_open(client, nullptr, &fd, nullptr, &error); }, "the device spec is NULL"},
            {[&] { return corvane_routes(client, "ctun0", many4.data(), 2001, nullptr, 0, nullptr, &error); },
             "a device holds at most 2000 routes"},
            {[&] { return corvane_routes(client, "ctun0", many4.data(), 1000, nullptr, 1001, nullptr, &error); },
             "an address list is NULL but its count is not 0"},
            {[&] { return corvane_names(client, many_names.data(), 257, nullptr, &error); },
             "a connection publishes at most 256 names"},
            {[&] { return corvane_names(client, &long_name, 1, nullptr, &error); }, "a label is longer than 255 bytes"},
            {[&] { return corvane_names(client, &null_label, 1, nullptr, &error); }, "a label is NULL"},
            {[&] { return corvane_names(client, nullptr, 1, nullptr, &error); },
             "the name list is NULL but its count is not 0"},
            {[&] { return corvane_close(client, nullptr, &error); }, "the device name is NULL"},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(c.call(), CORVANE_E_ARGUMENT) << c.text;
            // The returned code and the one in the record are set separately, so both are
            // compared.
            EXPECT_EQ(error.code, CORVANE_E_ARGUMENT);
            EXPECT_STREQ(error.text, c.text);
        }
        EXPECT_EQ(fd, -1);
        // A valid request after all the refusals shows that none of them marked the connection as
        // broken.
        EXPECT_EQ(corvane_close(client, "ctun0", &error), CORVANE_OK) << error.text;
        corvane_disconnect(client);
        helper.join();
        EXPECT_EQ(helper.requests.size(), 1u);  // only the close went out
    }
    EXPECT_EQ(open_fds(), before);
}

TEST(CApi, ConnectFailuresLeaveNothingOpen) {
    const auto before = open_fds();
    support::TempDir dir;
    // A junk value, so the null check below shows that the failed connect cleared it.
    corvane_client* client = reinterpret_cast<corvane_client*>(1);
    corvane_error error;
    EXPECT_EQ(corvane_connect((dir / "nobody.sock").c_str(), 100, &client, &error), CORVANE_E_SYSTEM);
    EXPECT_EQ(client, nullptr);
    // The errno is recovered from the end of the error text, so this also covers that parsing.
    EXPECT_EQ(error.sys_errno, ENOENT);
    EXPECT_NE(std::string(error.text).find("cannot reach the helper at "), std::string::npos) << error.text;
    const std::string long_path(200, 'x');
    // A 200-byte path cannot fit a socket address. It fails before any system call, so there is no
    // errno and the caller's argument is blamed.
    EXPECT_EQ(corvane_connect(long_path.c_str(), 100, &client, &error), CORVANE_E_ARGUMENT);
    EXPECT_STREQ(error.text, "a socket path is empty of NUL bytes and shorter than 108 bytes");
    EXPECT_EQ(open_fds(), before);
}

// One open against each scripted answer: the code, the text, the descriptor
// handed over only on success, and every other descriptor closed.
TEST(CApi, OpenAnswers) {
    const tunnel::Held held{{*tunnel::parse_ipv4("198.18.0.1")}, {*tunnel::parse_ipv6("fd00:1::1")}};
    struct Case {
        const char* what;
        Scripted answer;
        corvane_code code;
        const char* text;
        // Decides what the close that follows must return: CORVANE_E_CLOSED if true, CORVANE_OK if
        // false.
        bool broken;  // the connection is given up afterwards
    };
    // Several failing replies carry a descriptor on purpose. The client has to close it although
    // it never hands it over, and the count at the end of each round would show one left behind.
    const Case cases[] = {
        {"created", {reply({wire::Reply::Created{true}}), 1}, CORVANE_OK, "", false},
        {"created without a descriptor",
         {reply({wire::Reply::Created{true}}), 0},
         CORVANE_E_BAD_REPLY,
         "the helper's created reply came without exactly one descriptor",
         true},
        {"created with two descriptors",
         {reply({wire::Reply::Created{false}}), 2},
         CORVANE_E_BAD_REPLY,
         "the helper's created reply came without exactly one descriptor",
         true},
        {"refused",
         {reply({wire::Reply::Refused{tunnel::Kind::InvalidInput, "a tunnel device's MTU is 1280"}})},
         CORVANE_E_INVALID,
         "a tunnel device's MTU is 1280",
         false},
        {"rate limited",
         {reply({wire::Reply::Refused{tunnel::Kind::TimedOut, "Too many"}})},
         CORVANE_E_LIMITED,
         "Too many",
         false},
        {"held",
         {reply({wire::Reply::Held{held}}), 1},
         CORVANE_E_HELD,
         "Another user or program on this computer already uses 198.18.0.1, fd00:1::1",
         false},
        {"another reply",
         {reply({wire::Reply::Done{}}), 1},
         CORVANE_E_BAD_REPLY,
         "the helper answered with another kind of reply",
         true},
        {"unknown reply kind",
         {{1, 0x99, 0, 0}, 1},
         CORVANE_E_BAD_REPLY,
         "the helper's reply does not decode: a reply has an unknown kind",
         true},
        {"cut reply",
         {{1, 0x81, 0, 1}, 1},
         CORVANE_E_BAD_REPLY,
         "the helper's reply does not decode: a message's length is not its header's count",
         true},
        {"helper gone mid-request", {{}, 0, true}, CORVANE_E_CLOSED, "the helper closed the connection", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = open_fds();
        {
            // The second answer is for the close after the open. Where the connection was given up
            // no close is sent, and the thread ends when the client disconnects.
            ScriptedHelper helper({c.answer, {reply({wire::Reply::Done{}})}});
            corvane_client* client = nullptr;
            corvane_error error;
            ASSERT_EQ(corvane_connect(helper.path().c_str(), 2000, &client, &error), CORVANE_OK);
            corvane_device_spec spec = ctun0_spec();
            int fd = -1;
            int ipv6 = -1;
            EXPECT_EQ(corvane_open(client, &spec, &fd, &ipv6, &error), c.code);
            EXPECT_EQ(error.code, c.code);
            EXPECT_STREQ(error.text, c.text);
            if (c.code == CORVANE_OK) {
                EXPECT_GE(fd, 0);
                EXPECT_EQ(ipv6, 1);
                // The received descriptor must not be inherited by programs the caller starts, so
                // the close-on-exec flag has to be set on arrival.
                EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);
                ::close(fd);
            } else {
                EXPECT_EQ(fd, -1);
            }
            if (c.code == CORVANE_E_HELD) {
                EXPECT_EQ(error.held_v4_count, 1u);
                EXPECT_EQ(error.held_v6_count, 1u);
                EXPECT_EQ(error.held_v4[0].octets[0], 198);
                EXPECT_EQ(error.held_v6[0].octets[0], 0xfd);
            }
            // The next request goes out, unless the connection was given up.
            EXPECT_EQ(corvane_close(client, "ctun0", &error), c.broken ? CORVANE_E_CLOSED : CORVANE_OK) << error.text;
            corvane_disconnect(client);
        }
        // Counted after the inner block, when the client and the helper with its thread are gone,
        // so only leaked descriptors could make a difference.
        EXPECT_EQ(open_fds(), before);
    }
}

TEST(CApi, RoutesNamesAndListReplies) {
    const auto before = open_fds();
    {
        const wire::Reply::Listed listed{
            true,
            true,
            2,
            {{"ctun0", 4000, 9, *tunnel::parse_ipv4("198.18.0.1"), *tunnel::parse_ipv6("fd00:1::1"), 1280, true,
              wire::Mark::Iptables, 3, 2, 1}}};
        // Answers are handed out strictly in order, so the calls below must stay in this order:
        // routes twice, names, then list twice.
        ScriptedHelper helper({
            {reply({wire::Reply::Held{{{*tunnel::parse_ipv4("198.18.1.1")}, {}}}})},
            {reply({wire::Reply::Done{}})},
            {reply({wire::Reply::Named{true}}), 1},  // a stray descriptor is closed
            {reply({listed})},
            {reply({wire::Reply::Refused{tunnel::Kind::Other, "a request has an unknown kind"}})},
        });
        corvane_client* client = nullptr;
        corvane_error error;
        ASSERT_EQ(corvane_connect(helper.path().c_str(), 2000, &client, &error), CORVANE_OK);
        const corvane_ipv4 routes[] = {{{198, 18, 1, 1}}, {{198, 18, 1, 2}}};
        corvane_withheld* withheld = nullptr;
        // One of the two addresses is held by someone else, yet the call succeeds and names only
        // that one.
        ASSERT_EQ(corvane_routes(client, "ctun0", routes, 2, nullptr, 0, &withheld, &error), CORVANE_OK);
        ASSERT_NE(withheld, nullptr);
        EXPECT_EQ(withheld->v4_count, 1u);
        EXPECT_EQ(withheld->v6_count, 0u);
        EXPECT_EQ(withheld->v4[0].octets[3], 1);
        corvane_withheld_free(withheld);
        // `withheld` still points at freed memory here, so the null afterwards shows that the call
        // clears it. Empty lists with NULL pointers are valid arguments.
        ASSERT_EQ(corvane_routes(client, "ctun0", nullptr, 0, nullptr, 0, &withheld, &error), CORVANE_OK);
        EXPECT_EQ(withheld, nullptr);

        const corvane_name name{"www", "office", {{198, 18, 1, 2}}, 0, {}};
        int answering = 0;
        // This reply brings a descriptor that no one asked for. The call ignores it and still
        // succeeds, and the final count shows that it was closed.
        ASSERT_EQ(corvane_names(client, &name, 1, &answering, &error), CORVANE_OK);
        EXPECT_EQ(answering, 1);

        corvane_listing* listing = nullptr;
        ASSERT_EQ(corvane_list(client, &listing, &error), CORVANE_OK) << error.text;
        ASSERT_NE(listing, nullptr);
        EXPECT_EQ(listing->answering, 1);
        EXPECT_EQ(listing->every_user, 1);
        EXPECT_EQ(listing->pending, 2u);
        ASSERT_EQ(listing->count, 1u);
        EXPECT_STREQ(listing->devices[0].name, "ctun0");
        EXPECT_EQ(listing->devices[0].uid, 4000u);
        EXPECT_EQ(listing->devices[0].connection, 9u);
        // Guards the cast between the two firewall enums, which relies on their numbers being
        // equal.
        EXPECT_EQ(listing->devices[0].firewall, CORVANE_FIREWALL_IPTABLES);
        EXPECT_EQ(listing->devices[0].routes4, 3u);
        EXPECT_EQ(listing->devices[0].routes6, 2u);
        EXPECT_EQ(listing->devices[0].names, 1u);
        corvane_listing_free(listing);

        // An older helper: its protocol error ends the connection.
        EXPECT_EQ(corvane_list(client, &listing, &error), CORVANE_E_NO_LIST);
        EXPECT_STREQ(error.text, "this helper does not support List");
        EXPECT_EQ(listing, nullptr);
        // Answered from the broken flag without sending, which is why the helper sees five
        // requests and not six.
        EXPECT_EQ(corvane_close(client, "ctun0", &error), CORVANE_E_CLOSED);
        corvane_disconnect(client);
        helper.join();
        EXPECT_EQ(helper.requests.size(), 5u);
    }
    EXPECT_EQ(open_fds(), before);
}

}  // namespace
