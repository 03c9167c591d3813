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

// Counts the process's open descriptors. The iterator's own descriptor on the directory is counted
// as well, but it is there in both the before and the after count and cancels out. Helper threads
// must be joined and clients disconnected before the second count, which is why the tests put them
// in an inner block.
std::size_t open_fds() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// What the scripted helper sends for one request: raw bytes with so many
// descriptors, or nothing and the end of the connection.
struct Scripted {
    // The cases fill this struct by position, so the order of the fields matters: `{{}, 0, true}`
    // is a hang-up and `{{}, 0, false, true}` is silence. Empty bytes with neither flag set are
    // still sent, as an empty message.
    tunnel::Bytes bytes;
    int fds = 0;
    bool hang_up = false;
    bool silent = false;      // no answer; the connection stays open
    tunnel::Bytes then = {};  // a second message right after the answer
};

// Sends one message with `count` descriptors attached, each freshly opened on /dev/null. It runs
// on the helper's thread in the same process, so whatever it left open would show up in the tests'
// descriptor counts.
void send_with(int socket, const tunnel::Bytes& bytes, int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // CMSG_SPACE includes the padding after the data, whereas CMSG_LEN below does not. For one
    // descriptor on 64-bit Linux these are 24 and 20 bytes.
    std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
    // Without descriptors no control data is attached at all, so the client sees a plain message
    // and not an empty descriptor list.
    if (!fds.empty()) {
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        // CMSG_FIRSTHDR reads msg_control and msg_controllen, so both have to be set before it.
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    // MSG_NOSIGNAL turns a write to a client that has gone into a failed expectation; otherwise
    // SIGPIPE would end the whole test program.
    EXPECT_EQ(::sendmsg(socket, &msg, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    // The kernel holds its own references for the message in flight, so the sender's copies can be
    // closed at once.
    for (int fd : fds) ::close(fd);
}

// One connection, one scripted answer per request; the thread ends with it.
class ScriptedHelper {
   public:
    // The socket is bound here, before the thread starts, so a client may connect as soon as the
    // constructor returns and has no need to wait for the thread to reach accept.
    explicit ScriptedHelper(std::vector<Scripted> script) : script_(std::move(script)) {
        auto listener = seqpacket::Listener::bind(path());
        EXPECT_TRUE(listener) << listener.error().text;
        thread_ = std::thread([this, l = std::move(*listener)]() mutable {
            // The limit ends the thread when a test never connects; without it join() would block
            // for good.
            auto accepted = l.accept(10s);
            if (!accepted || !*accepted) return;
            auto& socket = (*accepted)->socket;
            for (const auto& step : script_) {
                auto message = socket.recv();
                // A failed receive normally means that the client disconnected before using up the
                // script, which is a regular end.
                if (!message) return;
                // Recorded before the answer goes out, so a request counts even when the script
                // then hangs up or stays silent.
                requests.push_back(message->bytes);
                // Returning destroys the accepted socket, and the client sees that as the helper
                // closing the connection. The same happens when the script runs out.
                if (step.hang_up) return;
                // A silent step goes on to wait for the next request and so keeps the connection
                // open.
                if (!step.silent) send_with(socket.fd(), step.bytes, step.fds);
                if (!step.then.empty()) send_with(socket.fd(), step.then, 0);
            }
        });
    }
    ~ScriptedHelper() { join(); }
    // Can be called more than once, so a test may join early and leave the second call to the
    // destructor. It waits until the script is finished or the client disconnects; with steps left
    // over, the client has to be disconnected first.
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    [[nodiscard]] std::string path() const { return (dir_ / "helper.sock").string(); }

    // The helper's thread appends to this without a lock; the join is what makes reading it from
    // the test safe.
    std::vector<tunnel::Bytes> requests;  // read after join()

   private:
    // Declared before the thread, so the directory with the socket is still there until the thread
    // object is gone.
    support::TempDir dir_;
    std::vector<Scripted> script_;
    std::thread thread_;
};

tunnel::Bytes reply(const wire::Reply& r) { return wire::Reply::encode(r); }

// A valid device that tests alter one field at a time. The IPv6 octets not given are zero, so
// {0xfd, 0, 0, 1} is the address fd00:1::.
corvane_device_spec ctun0_spec() {
    corvane_device_spec spec{"ctun0", {{198, 18, 0, 1}}, {{0xfd, 0, 0, 1}}, 1280};
    return spec;
}

// Calls the interface with NULL in one place after another. Outputs start from values that are
// plainly wrong, such as 7 or a pointer made from 1, so that it shows whether a function reset
// them.
TEST(CApi, EveryPointerIsChecked) {
    corvane_error error;
    // Not a real handle. It is passed only where another argument is NULL and is refused first, so
    // it is never followed.
    corvane_client* client = reinterpret_cast<corvane_client*>(1);
    EXPECT_EQ(corvane_connect(nullptr, 0, nullptr, &error), CORVANE_E_ARGUMENT);
    int fd = 7;
    corvane_device_spec spec = ctun0_spec();
    EXPECT_EQ(corvane_open(nullptr, &spec, &fd, nullptr, &error), CORVANE_E_ARGUMENT);
    EXPECT_EQ(fd, -1);
    EXPECT_STREQ(error.text, "the client is NULL");
    // With no error struct either, the function still has to return its code without writing
    // anywhere.
    EXPECT_EQ(corvane_open(nullptr, &spec, nullptr, nullptr, nullptr), CORVANE_E_ARGUMENT);
    corvane_listing* listing = reinterpret_cast<corvane_listing*>(1);
    EXPECT_EQ(corvane_list(nullptr, &listing, &error), CORVANE_E_ARGUMENT);
    EXPECT_EQ(listing, nullptr);
    // Rests on corvane_list checking `listing` before it touches the client.
    EXPECT_EQ(corvane_list(client, nullptr, &error), CORVANE_E_ARGUMENT);
    EXPECT_EQ(corvane_close(nullptr, "ctun0", &error), CORVANE_E_ARGUMENT);
    EXPECT_EQ(corvane_names(nullptr, nullptr, 0, nullptr, &error), CORVANE_E_ARGUMENT);
    EXPECT_EQ(corvane_routes(nullptr, "ctun0", nullptr, 0, nullptr, 0, nullptr, &error), CORVANE_E_ARGUMENT);
    corvane_ipv4 a4;
    corvane_ipv6 a6;
    char text[CORVANE_ADDRESS_TEXT_MAX];
    EXPECT_EQ(corvane_parse_ipv4(nullptr, &a4), CORVANE_E_ARGUMENT);
    EXPECT_EQ(corvane_parse_ipv6("fd00::1", nullptr), CORVANE_E_ARGUMENT);
    // 256 is one more than an octet can hold.
    EXPECT_EQ(corvane_parse_ipv4("198.18.0.256", &a4), CORVANE_E_ARGUMENT);
    EXPECT_EQ(corvane_format_ipv4(nullptr, text, sizeof text), CORVANE_E_ARGUMENT);
    ASSERT_EQ(corvane_parse_ipv6("fd00:1::7", &a6), CORVANE_OK);
    // "fd00:1::7" has 9 characters and needs 10 bytes, so 5 are refused.
    EXPECT_EQ(corvane_format_ipv6(&a6, text, 5), CORVANE_E_ARGUMENT);
    ASSERT_EQ(corvane_format_ipv6(&a6, text, sizeof text), CORVANE_OK);
    EXPECT_STREQ(text, "fd00:1::7");
    EXPECT_EQ(corvane_client_fd(nullptr), -1);
    // The three release functions take NULL as nothing to do, in the manner of free(), which lets
    // callers clean up without conditions.
    corvane_disconnect(nullptr);
    corvane_listing_free(nullptr);
    corvane_withheld_free(nullptr);
    EXPECT_STREQ(corvane_code_text(CORVANE_E_NO_LIST), "the helper does not support List");
    EXPECT_STREQ(corvane_version(), "0.1.0");
}

// Whatever the helper would end the session over stops here, in the
// helper's own words, before anything is sent; the connection stays usable.
TEST(CApi, CallerMistakesAreRefusedBeforeSending) {
    const auto before = open_fds();
    {
        // The script holds a single answer, meant for the valid close at the end. A mistaken call
        // that did go out would use it up and raise the request count.
        ScriptedHelper helper({{reply({wire::Reply::Done{}})}});
        corvane_client* client = nullptr;
        corvane_error error;
        ASSERT_EQ(corvane_connect(helper.path().c_str(), 2000, &client, &error), CORVANE_OK) << error.text;
        struct Case {
            std::function<corvane_code()> call;
            const char* text;
        };
        // One array serves two cases: 2001 routes of one family, over the limit by themselves, and
        // 1000 routes next to a NULL IPv6 list with a count of 1001. The second stops at the NULL
        // list, which is checked before the total.
        std::vector<corvane_ipv4> many4(2001);
        const corvane_ipv4 a4{{198, 18, 0, 1}};
        // One name more than CORVANE_NAMES_MAX. The list of 256 further down passes the count
        // check and is refused for its labels.
        std::vector<corvane_name> many_names(257, corvane_name{"a", "b", a4, 0, {}});
        // One character over the 32 that a label may have.
        const std::string label33(33, 'a');
        const std::string label200(200, 'a');
        const std::string label255(255, 'a');
        const corvane_name long_name{label33.c_str(), "b", a4, 0, {}};
        // The byte E9 starts a three-byte character in UTF-8, and nothing follows it here, so the
        // text is not valid UTF-8.
        const corvane_name not_utf8{"caf\xe9", "office", a4, 0, {}};
        const corvane_name null_label{nullptr, "b", a4, 0, {}};
        // 100 names of 200-byte labels were once a 40,706-byte message, and
        // 256 of 255-byte labels a body over 65535 bytes.
        std::vector<corvane_name> big(100, corvane_name{label200.c_str(), "b", a4, 0, {}});
        // A full list of the longest labels that checked_text passes on uncut. The label rule has
        // to refuse it before any message is built.
        std::vector<corvane_name> huge(256, corvane_name{label255.c_str(), label255.c_str(), a4, 0, {}});
        int fd = -1;
        // The descriptor lands in the shared `fd`, so one check after the loop covers all the open
        // calls.
        const auto open_named = [&](const char* name) {
            corvane_device_spec spec = ctun0_spec();
            spec.name = name;
            return corvane_open(client, &spec, &fd, nullptr, &error);
        };
        // "ctun0123456789ab" has 12 characters after the prefix, one too many. "ctundns" has the
        // right shape and is refused all the same, with the same text. In the case with a NULL
        // label the message comes from this interface and not from the client.
        const Case cases[] = {
            {[&] { return open_named("ctun0123456789ab"); }, "a tunnel device is named ctun and up to 11 of a-z0-9"},
            {[&] { return open_named("ctun\xe9"); }, "a name is not UTF-8"},
            {[&] { return open_named("eth0"); }, "a tunnel device is named ctun and up to 11 of a-z0-9"},
            {[&] { return open_named(nullptr); }, "the device name is NULL"},
            {[&] { return corvane_open(client, nullptr, &fd, nullptr, &error); }, "the device spec is NULL"},
            {[&] { return corvane_routes(client, "ctun0", many4.data(), 2001, nullptr, 0, nullptr, &error); },
             "a request names more than ROUTES_MAX routes"},
            {[&] { return corvane_routes(client, "ctun0", many4.data(), 1000, nullptr, 1001, nullptr, &error); },
             "an address list is NULL but its count is not 0"},
            {[&] { return corvane_routes(client, "ctun\xff", nullptr, 0, nullptr, 0, nullptr, &error); },
             "a name is not UTF-8"},
            {[&] { return corvane_names(client, many_names.data(), 257, nullptr, &error); },
             "a request names more than NAMES_MAX names"},
            {[&] { return corvane_names(client, &long_name, 1, nullptr, &error); },
             "a name label is 1 to 32 of a-z, 0-9 and single -"},
            {[&] { return corvane_names(client, &not_utf8, 1, nullptr, &error); }, "a name is not UTF-8"},
            {[&] { return corvane_names(client, big.data(), big.size(), nullptr, &error); },
             "a name label is 1 to 32 of a-z, 0-9 and single -"},
            {[&] { return corvane_names(client, huge.data(), huge.size(), nullptr, &error); },
             "a name label is 1 to 32 of a-z, 0-9 and single -"},
            {[&] { return corvane_names(client, &null_label, 1, nullptr, &error); }, "a label is NULL"},
            {[&] { return corvane_names(client, nullptr, 1, nullptr, &error); },
             "the name list is NULL but its count is not 0"},
            {[&] { return corvane_close(client, nullptr, &error); }, "the device name is NULL"},
            {[&] { return corvane_close(client, "ctundns", &error); },
             "a tunnel device is named ctun and up to 11 of a-z0-9"},
        };
        // The return value and the struct's own code are compared separately, because a caller may
        // look at either one.
        for (const auto& c : cases) {
            EXPECT_EQ(c.call(), CORVANE_E_ARGUMENT) << c.text;
            EXPECT_EQ(error.code, CORVANE_E_ARGUMENT);
            EXPECT_STREQ(error.text, c.text);
        }
        EXPECT_EQ(fd, -1);
        // Shows that none of the refusals above gave up the connection: a valid request on it is
        // still answered.
        EXPECT_EQ(corvane_close(client, "ctun0", &error), CORVANE_OK) << error.text;
        corvane_disconnect(client);
        // The join has to come before `requests` is read.
        helper.join();
        EXPECT_EQ(helper.requests.size(), 1u);  // only the close went out
    }
    EXPECT_EQ(open_fds(), before);
}

TEST(CApi, ConnectFailuresLeaveNothingOpen) {
    const auto before = open_fds();
    support::TempDir dir;
    // Starts as a non-null pointer, to show that a failed connect resets it.
    corvane_client* client = reinterpret_cast<corvane_client*>(1);
    corvane_error error;
    EXPECT_EQ(corvane_connect((dir / "nobody.sock").c_str(), 100, &client, &error), CORVANE_E_SYSTEM);
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(error.sys_errno, ENOENT);
    EXPECT_NE(std::string(error.text).find("cannot reach the helper at "), std::string::npos) << error.text;
    // A socket address has 108 bytes for the path, NUL included, which leaves 107. The message can
    // name the true length of 199 because corvane_connect reads paths up to 4096 bytes and not
    // just 256.
    const std::string long_path(199, 'x');
    EXPECT_EQ(corvane_connect(long_path.c_str(), 100, &client, &error), CORVANE_E_ARGUMENT);
    EXPECT_STREQ(error.text, "the socket path is 199 bytes, longer than the 107 a socket address holds");
    // An empty path is a mistake of its own; only NULL stands for the default socket.
    EXPECT_EQ(corvane_connect("", 100, &client, &error), CORVANE_E_ARGUMENT);
    EXPECT_STREQ(error.text, "the socket path is empty");
    EXPECT_EQ(error.sys_errno, 0);
    EXPECT_EQ(open_fds(), before);
}

// A helper that took the connection and never answers, and SIGALRM every
// 400 ms: the call still ends at its timeout (it once waited for ever, each
// signal starting the wait again).
TEST(CApi, TheTimeoutIsADeadlineUnderPeriodicSignals) {
    support::TempDir dir;
    // No one ever calls accept. The kernel completes the connection from the listener's queue, so
    // connecting succeeds and the request then goes unanswered.
    auto listener = seqpacket::Listener::bind((dir / "helper.sock").string());  // its backlog takes the connection
    ASSERT_TRUE(listener);
    corvane_client* client = nullptr;
    corvane_error error;
    ASSERT_EQ(corvane_connect((dir / "helper.sock").c_str(), 1000, &client, &error), CORVANE_OK) << error.text;
    {
        // Signals come at about 400 and 800 ms, both inside the 1000 ms wait. A wait that began
        // anew with its full length after each signal would never reach its end.
        support::PeriodicAlarm alarm(400ms);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(corvane_close(client, "ctun0", &error), CORVANE_E_SYSTEM);
        const auto took = std::chrono::steady_clock::now() - start;
        // EAGAIN is what marks a timeout among the CORVANE_E_SYSTEM failures.
        EXPECT_EQ(error.sys_errno, EAGAIN);
        EXPECT_STREQ(error.text, "the helper did not answer within 1000 ms");
        // Correctness bounds, not speed: not before the deadline, and far
        // from the restarted waits.
        EXPECT_GE(took, 1000ms);
        // The upper bound is loose on purpose, so that a slow machine does not fail the test while
        // an endlessly restarted wait does.
        EXPECT_LT(took, 5s);
    }
    // After a timeout the late answer could still arrive and be taken for the reply to the next
    // request, so the connection is not used again.
    EXPECT_EQ(corvane_close(client, "ctun0", &error), CORVANE_E_CLOSED);
    corvane_disconnect(client);
}

// A list reply with one device whose name and mark are free to choose. Both are encoded as given,
// which lets a case send a name that is too long or a mark that does not exist; the other fields
// are ordinary.
tunnel::Bytes listed_with(std::string name, wire::Mark mark = wire::Mark::Nft) {
    return reply({wire::Reply::Listed{false,
                                      false,
                                      0,
                                      {{std::move(name), 4000, 1, *tunnel::parse_ipv4("198.18.0.1"),
                                        *tunnel::parse_ipv6("fd00::1"), 1280, true, mark, 0, 0, 0}}}});
}

// What each call made of a hostile or broken helper's answer: the code, the
// text, the descriptor handed over only on success, whether the connection is
// given up afterwards, and every other descriptor closed.
TEST(CApi, HostileHelperAnswers) {
    enum class Call { Open, Routes, Names, List };
    // One address of each family, as many as a device has, so the client accepts it as an answer
    // to an open. `two` below has a second IPv4 address, which no device can explain.
    const tunnel::Held held{{*tunnel::parse_ipv4("198.18.0.1")}, {*tunnel::parse_ipv6("fd00:1::1")}};
    const tunnel::Held two{{*tunnel::parse_ipv4("198.18.0.1"), *tunnel::parse_ipv4("198.18.0.2")}, {}};
    const auto refused = [](tunnel::Kind kind, std::string text) {
        return reply({wire::Reply::Refused{kind, std::move(text)}});
    };
    // One byte over the limit. The 1 in front is the version the other raw replies carry, so the
    // length is what is wrong with it.
    tunnel::Bytes oversized(seqpacket::MESSAGE_MAX + 1, 0);
    oversized[0] = 1;
    struct Case {
        const char* what;
        Call call;
        Scripted answer;
        corvane_code code;
        const char* text;
        // Whether the client gives up the connection after this answer. Refusals and held
        // addresses keep it, since both sides are still in step; malformed replies, a hang-up and
        // a timeout do not.
        bool broken;
    };
    // The hand-written replies start with a version, a kind and a two-byte count of the bytes that
    // follow. {1, 0x83, 0, 2, 9, 'x'} is thus a refusal with a body of two bytes, the unknown code
    // 9 and the text "x", and {1, 0x81, 0, 1} announces one byte that never comes. Several bad
    // answers carry a descriptor as well, which the client has to close although it rejects the
    // message.
    const Case cases[] = {
        {"created", Call::Open, {reply({wire::Reply::Created{true}}), 1}, CORVANE_OK, "", false},
        {"created without a descriptor",
         Call::Open,
         {reply({wire::Reply::Created{true}}), 0},
         CORVANE_E_BAD_REPLY,
         "the helper's created reply came without exactly one descriptor",
         true},
        {"created with two descriptors",
         Call::Open,
         {reply({wire::Reply::Created{false}}), 2},
         CORVANE_E_BAD_REPLY,
         "the helper's created reply came without exactly one descriptor",
         true},
        {"refused",
         Call::Open,
         {refused(tunnel::Kind::InvalidInput, "a tunnel device's MTU is 1280")},
         CORVANE_E_INVALID,
         "a tunnel device's MTU is 1280",
         false},
        {"rate limited",
         Call::Names,
         {refused(tunnel::Kind::TimedOut, "Too many name changes in a second")},
         CORVANE_E_LIMITED,
         "Too many name changes in a second",
         false},
        {"code 0", Call::Open, {refused(tunnel::Kind::Other, "ip failed")}, CORVANE_E_REFUSED, "ip failed", false},
        {"a code this side does not know", Call::Open, {{1, 0x83, 0, 2, 9, 'x'}}, CORVANE_E_REFUSED, "x", false},
        {"a refusal that is not UTF-8",
         Call::Open,
         {refused(tunnel::Kind::InvalidInput, "caf\xe9")},
         CORVANE_E_BAD_REPLY,
         "the helper's refusal text is not UTF-8",
         true},
        {"held",
         Call::Open,
         {reply({wire::Reply::Held{held}}), 1},
         CORVANE_E_HELD,
         "Another user or program on this computer already uses 198.18.0.1, fd00:1::1",
         false},
        {"held naming more than the device's addresses",
         Call::Open,
         {reply({wire::Reply::Held{two}})},
         CORVANE_E_BAD_REPLY,
         "the helper's held reply names more than the device's addresses",
         true},
        {"withheld routes longer than asked",
         Call::Routes,
         {reply({wire::Reply::Held{two}})},
         CORVANE_E_BAD_REPLY,
         "the helper's held reply names more addresses than were asked for",
         true},
        {"another reply",
         Call::Open,
         {reply({wire::Reply::Done{}}), 1},
         CORVANE_E_BAD_REPLY,
         "the helper answered with another kind of reply",
         true},
        {"a reply of a request's kind",
         Call::Names,
         {{1, 0x03, 0, 0}},
         CORVANE_E_BAD_REPLY,
         "the helper's reply does not decode: a reply has an unknown kind",
         true},
        {"unknown reply kind",
         Call::Open,
         {{1, 0x99, 0, 0}, 1},
         CORVANE_E_BAD_REPLY,
         "the helper's reply does not decode: a reply has an unknown kind",
         true},
        {"another version",
         Call::Open,
         {{2, 0x82, 0, 0}},
         CORVANE_E_BAD_REPLY,
         "the helper's reply does not decode: a message has another version",
         true},
        {"cut reply",
         Call::Open,
         {{1, 0x81, 0, 1}, 1},
         CORVANE_E_BAD_REPLY,
         "the helper's reply does not decode: a message's length is not its header's count",
         true},
        {"shorter than a header",
         Call::Open,
         {{1, 0x81}},
         CORVANE_E_BAD_REPLY,
         "the helper's reply does not decode: a message is shorter than its header",
         true},
        {"bytes after the last field",
         Call::Names,
         {{1, 0x85, 0, 2, 1, 1}},
         CORVANE_E_BAD_REPLY,
         "the helper's reply does not decode: a message has bytes after its last field",
         true},
        {"over MESSAGE_MAX",
         Call::Open,
         {oversized, 1},
         CORVANE_E_BAD_REPLY,
         "the helper's reply cannot be taken: a message is longer than MESSAGE_MAX",
         true},
        {"sixteen descriptors",
         Call::Open,
         {reply({wire::Reply::Created{true}}), 16},
         CORVANE_E_BAD_REPLY,
         "the helper's reply cannot be taken: a message carries more than 12 descriptors",
         true},
        {"an empty message",
         Call::Open,
         {{}},
         CORVANE_E_BAD_REPLY,
         "the helper's reply cannot be taken: an empty message",
         true},
        {"a stray descriptor", Call::Names, {reply({wire::Reply::Named{true}}), 1}, CORVANE_OK, "", false},
        {"a listed name of 16 bytes",
         Call::List,
         {listed_with("ctun012345678901")},
         CORVANE_E_BAD_REPLY,
         "the helper's list names a device longer than 15 bytes or with a NUL byte",
         true},
        {"a listed name with a NUL",
         Call::List,
         {listed_with(std::string("ctun\0x", 6))},
         CORVANE_E_BAD_REPLY,
         "the helper's list names a device longer than 15 bytes or with a NUL byte",
         true},
        {"a firewall mark of a newer helper",
         Call::List,
         {listed_with("ctun0", static_cast<wire::Mark>(7))},
         CORVANE_OK,
         "",
         false},
        {"a helper without List",
         Call::List,
         {refused(tunnel::Kind::Other, "a request has an unknown kind")},
         CORVANE_E_NO_LIST,
         "this helper does not support List",
         true},
        {"helper gone mid-request",
         Call::Open,
         {{}, 0, true},
         CORVANE_E_CLOSED,
         "the helper closed the connection",
         true},
        {"silence",
         Call::Routes,
         {{}, 0, false, true},
         CORVANE_E_SYSTEM,
         "the helper did not answer within 300 ms",
         true},
    };
    // Each case gets a helper, a client and a descriptor count of its own, so one that leaks or
    // loses step does not disturb the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = open_fds();
        {
            // The second step answers the close at the end of the case. If the client gave up the
            // connection that request never goes out, and the step is simply not reached.
            ScriptedHelper helper({c.answer, {reply({wire::Reply::Done{}})}});
            corvane_client* client = nullptr;
            corvane_error error;
            // The short timeout keeps the silent case quick, and its expected text names these 300
            // ms.
            ASSERT_EQ(corvane_connect(helper.path().c_str(), 300, &client, &error), CORVANE_OK);
            // Stays -1 for calls other than open, so the check for "no descriptor" below holds for
            // them too.
            int fd = -1;
            int ipv6 = -1;
            corvane_listing* listing = nullptr;
            corvane_code got = CORVANE_OK;
            switch (c.call) {
                case Call::Open: {
                    corvane_device_spec spec = ctun0_spec();
                    got = corvane_open(client, &spec, &fd, &ipv6, &error);
                    break;
                }
                case Call::Routes: {
                    // A single route is asked for, which makes a held reply with two addresses
                    // longer than the request.
                    const corvane_ipv4 route{{198, 18, 0, 1}};
                    got = corvane_routes(client, "ctun0", &route, 1, nullptr, 0, nullptr, &error);
                    break;
                }
                case Call::Names: {
                    const corvane_name name{"www", "office", {{198, 18, 1, 2}}, 0, {}};
                    got = corvane_names(client, &name, 1, nullptr, &error);
                    break;
                }
                case Call::List: got = corvane_list(client, &listing, &error); break;
            }
            EXPECT_EQ(got, c.code);
            EXPECT_EQ(error.code, c.code);
            EXPECT_STREQ(error.text, c.text);
            // In the one successful open the reply says that IPv6 is on, so the flag has to turn
            // from -1 to 1.
            if (c.call == Call::Open && c.code == CORVANE_OK) {
                EXPECT_GE(fd, 0);
                EXPECT_EQ(ipv6, 1);
                // The received descriptor must be close-on-exec, so that programs the caller
                // starts do not inherit the device.
                EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);
                ::close(fd);
            } else {
                EXPECT_EQ(fd, -1);
            }
            // The addresses have to be in the struct's arrays as well as in the text, so that a
            // caller need not parse the message.
            if (c.code == CORVANE_E_HELD) {
                EXPECT_EQ(error.held_v4_count, 1u);
                EXPECT_EQ(error.held_v6_count, 1u);
                EXPECT_EQ(error.held_v4[0].octets[0], 198);
                EXPECT_EQ(error.held_v6[0].octets[0], 0xfd);
            }
            // Silence is the case here that ends in a system error.
            if (c.code == CORVANE_E_SYSTEM) {
                EXPECT_EQ(error.sys_errno, EAGAIN);
            }
            // The one list that succeeds carries mark 7, which has to arrive as unknown and not as
            // the bare number.
            if (listing != nullptr) {
                ASSERT_EQ(listing->count, 1u);
                EXPECT_EQ(listing->devices[0].firewall, CORVANE_FIREWALL_UNKNOWN);
                corvane_listing_free(listing);
            }
            // The next request goes out, unless the connection was given up.
            EXPECT_EQ(corvane_close(client, "ctun0", &error), c.broken ? CORVANE_E_CLOSED : CORVANE_OK) << error.text;
            // Disconnecting comes before the helper's destructor, whose join would otherwise wait
            // for a thread still receiving.
            corvane_disconnect(client);
        }
        // By now the block has joined the thread and closed both ends, so any difference is a
        // descriptor that one side forgot.
        EXPECT_EQ(open_fds(), before);
    }
}

// A second answer to one request is seen before the next request goes out,
// not taken for its reply; the helper's end between calls says so too.
TEST(CApi, WhatComesBetweenCallsAnswersNothing) {
    const auto before = open_fds();
    {
        // The script's end closes the connection.
        ScriptedHelper helper({{reply({wire::Reply::Named{true}}), 0, false, false, reply({wire::Reply::Done{}})}});
        corvane_client* client = nullptr;
        corvane_error error;
        ASSERT_EQ(corvane_connect(helper.path().c_str(), 2000, &client, &error), CORVANE_OK);
        // The first answer to this request is proper and the call succeeds. The extra message
        // right behind it is what the next call has to notice.
        const corvane_name name{"www", "office", {{198, 18, 1, 2}}, 0, {}};
        ASSERT_EQ(corvane_names(client, &name, 1, nullptr, &error), CORVANE_OK) << error.text;
        // Without this join the next call could run before the second message had arrived and
        // would miss it.
        helper.join();  // both messages are out, and the connection is closed
        // The stray message was queued before the connection closed, so it is found first and
        // reported as a bad reply; only the call after that says closed.
        EXPECT_EQ(corvane_close(client, "ctun0", &error), CORVANE_E_BAD_REPLY);
        EXPECT_STREQ(error.text, "the helper sent a reply that answers no request");
        EXPECT_EQ(corvane_close(client, "ctun0", &error), CORVANE_E_CLOSED);
        corvane_disconnect(client);
        EXPECT_EQ(helper.requests.size(), 1u);
    }
    {
        // The refusal here is the helper's last word: its script ends, and the connection with it.
        ScriptedHelper helper({{reply({wire::Reply::Refused{tunnel::Kind::Other, "a name is not UTF-8"}})}});
        corvane_client* client = nullptr;
        corvane_error error;
        ASSERT_EQ(corvane_connect(helper.path().c_str(), 2000, &client, &error), CORVANE_OK);
        // The refusal is an ordinary answer, so this call reports just that. That the connection
        // has ended is found out by the next call.
        EXPECT_EQ(corvane_close(client, "ctun0", &error), CORVANE_E_REFUSED);
        helper.join();  // the session ended after its refusal
        EXPECT_EQ(corvane_close(client, "ctun0", &error), CORVANE_E_CLOSED);
        EXPECT_STREQ(error.text, "the helper closed the connection");
        corvane_disconnect(client);
        // The end was noticed before anything was written, so a caller can tell that the second
        // request had no effect.
        EXPECT_EQ(helper.requests.size(), 1u);  // the second close was never sent
    }
    EXPECT_EQ(open_fds(), before);
}

// Follows one connection through good replies of each kind and then a refusal of List, checking
// that the values arrive in the right C fields.
TEST(CApi, RoutesNamesAndListReplies) {
    const auto before = open_fds();
    {
        // The numbers differ on purpose: user 4000, connection 9, then 3 IPv4 routes, 2 IPv6
        // routes and 1 name. Two fields swapped in the copy would show up.
        const wire::Reply::Listed listed{
            true,
            true,
            2,
            {{"ctun0", 4000, 9, *tunnel::parse_ipv4("198.18.0.1"), *tunnel::parse_ipv6("fd00:1::1"), 1280, true,
              wire::Mark::Iptables, 3, 2, 1}}};
        // One answer for each request below, in the same order, so a call added or moved there
        // needs its step here as well.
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
        // The helper held back one of the two routes, and the call still counts as a success.
        ASSERT_EQ(corvane_routes(client, "ctun0", routes, 2, nullptr, 0, &withheld, &error), CORVANE_OK);
        ASSERT_NE(withheld, nullptr);
        EXPECT_EQ(withheld->v4_count, 1u);
        EXPECT_EQ(withheld->v6_count, 0u);
        EXPECT_EQ(withheld->v4[0].octets[3], 1);
        corvane_withheld_free(withheld);
        // `withheld` still has the address of the freed result at this point. The call has to
        // reset it to NULL, and empty lists are a valid request.
        ASSERT_EQ(corvane_routes(client, "ctun0", nullptr, 0, nullptr, 0, &withheld, &error), CORVANE_OK);
        EXPECT_EQ(withheld, nullptr);

        const corvane_name name{"www", "office", {{198, 18, 1, 2}}, 0, {}};
        int answering = 0;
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
        EXPECT_EQ(listing->devices[0].firewall, CORVANE_FIREWALL_IPTABLES);
        EXPECT_EQ(listing->devices[0].routes4, 3u);
        EXPECT_EQ(listing->devices[0].routes6, 2u);
        EXPECT_EQ(listing->devices[0].names, 1u);
        // The pointer keeps its old value after this, which makes the NULL check after the next,
        // failing list call meaningful.
        corvane_listing_free(listing);

        // An older helper: its protocol error ends the connection.
        EXPECT_EQ(corvane_list(client, &listing, &error), CORVANE_E_NO_LIST);
        EXPECT_STREQ(error.text, "this helper does not support List");
        EXPECT_EQ(listing, nullptr);
        // The refused list cost the connection, so this close is not sent.
        EXPECT_EQ(corvane_close(client, "ctun0", &error), CORVANE_E_CLOSED);
        corvane_disconnect(client);
        helper.join();
        // Six calls were made but only five requests went out.
        EXPECT_EQ(helper.requests.size(), 5u);
    }
    EXPECT_EQ(open_fds(), before);
}

}  // namespace
