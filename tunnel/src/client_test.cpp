/*
 * Runs the typed client against a real listener in a temporary directory, and checks what reaches
 * the other side, how replies become values or failures, and what is refused before sending.
 * Scripted plays the helper on its own thread from a fixed list of replies, so a test has to make
 * one request for each reply before finish can join the thread and return what was recorded. The
 * argument tests need no helper at all, and the deadline test binds a listener that never answers.
 */
#include "client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "support.hpp"
#include "library_support.hpp"

namespace tunnel::client {
namespace {

using namespace std::chrono_literals;
using wire::Reply;
using wire::Request;

// value() throws on text that does not parse, so a mistyped address fails the test instead of
// being compared.
Ipv4 v4(const char* text) { return parse_ipv4(text).value(); }
Ipv6 v6(const char* text) { return parse_ipv6(text).value(); }

// A helper that answers each request it receives with the next scripted reply
// (and /dev/null for a Created), and records the requests.
class Scripted {
   public:
    // The thread starts in the body, once the members are ready: the listener is bound and the
    // replies are in place, so a client may connect as soon as the constructor returns.
    explicit Scripted(std::vector<Reply> replies) : replies_(std::move(replies)) {
        thread_ = std::thread([this] { serve(); });
    }
    // Joins only if finish has not, as on an early return from a failed ASSERT. Destroying a
    // std::thread that is still joinable would end the program.
    ~Scripted() {
        if (thread_.joinable()) thread_.join();
    }
    [[nodiscard]] std::string path() const { return path_; }
    // The requests received, once every scripted reply has gone out.
    [[nodiscard]] std::vector<Request> finish() {
        // The join comes before the read: it makes the thread's writes to requests_ visible here
        // without a lock. A second finish would throw, as nothing is left to join.
        thread_.join();
        return requests_;
    }

   private:
    void serve() {
        auto accepted = listener_.accept(5s);
        // A failed ASSERT returns from serve alone, which is why serve returns void; the test's
        // own thread carries on.
        ASSERT_TRUE(accepted && *accepted);
        auto& socket = (*accepted)->socket;
        for (const auto& reply : replies_) {
            auto message = socket.recv();
            ASSERT_TRUE(message);
            requests_.push_back(Request::decode(message->bytes).value());
            // Lives until the end of the loop's turn, so the descriptor is still open while send
            // passes it on. It is filled only for a Created, the one reply that must bring a
            // device.
            Fd device;
            if (std::holds_alternative<Reply::Created>(reply.value))
                device = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            ASSERT_TRUE(socket.send(Reply::encode(reply), device.get()));
        }
    }

    // The order of the members matters: the directory exists before path_ is built from it, and
    // path_ before the listener binds there. Destruction runs backwards, so the listener goes
    // before its directory.
    support::TempDir dir_;
    std::string path_ = dir_ / "helper.sock";
    seqpacket::Listener listener_ = seqpacket::Listener::bind(path_).value();
    std::vector<Reply> replies_;
    std::vector<Request> requests_;
    std::thread thread_;
};

TEST(Client, RequestsAndTheirReplies) {
    const DeviceSpec spec{"ctun0", v6("fd00::1"), v4("198.18.0.1"), 1280};
    const Held withheld{{v4("198.18.0.9")}, {}};
    const Held taken{{v4("198.18.0.1")}, {v6("fd00::1")}};
    const std::vector<names::NameEntry> entries{{"a", "b", v4("198.18.0.1"), std::nullopt}};
    std::vector<Request> sent;
    {
        // Replies match calls by position: Created and Held for the two opens, Held and Done for
        // the two routes calls, Named for names, Refused for close, and Done for a second names
        // call that wants Named.
        Scripted helper({Reply{Reply::Created{true}}, Reply{Reply::Held{taken}}, Reply{Reply::Held{withheld}},
                         Reply{Reply::Done{}}, Reply{Reply::Named{true}},
                         Reply{Reply::Refused{Kind::NotFound, "no device ctun9 here"}}, Reply{Reply::Done{}}});
        // Declared after helper and so destroyed before it: on an early return the client is gone
        // by the time ~Scripted waits for its thread.
        auto client = Client::connect(helper.path(), 5s);
        ASSERT_TRUE(client) << client.error().error.text;

        auto opened = client->open(spec);
        ASSERT_TRUE(opened) << opened.error().error.text;
        EXPECT_TRUE(opened->ipv6);
        EXPECT_TRUE(opened->fd.valid());

        // The same Held reply kind that routes returns as a value is a failure here, with the
        // addresses both in the text and in the error.
        auto conflict = client->open(spec);
        ASSERT_FALSE(conflict);
        EXPECT_EQ(conflict.error(), (Failure{Cause::Held, Error{Kind::PermissionDenied, held_text(taken), taken}}));

        const Ipv4 route = v4("198.18.0.9");
        auto partly = client->routes("ctun0", std::span(&route, 1), {});
        ASSERT_TRUE(partly);
        EXPECT_EQ(*partly, withheld);
        auto all = client->routes("ctun0", {}, {});
        ASSERT_TRUE(all);
        EXPECT_TRUE(all->empty());

        auto answering = client->names(entries);
        ASSERT_TRUE(answering);
        EXPECT_TRUE(*answering);

        // The refusal leaves the connection in use: the names call after it still reaches the
        // helper and fails with BadReply, not Closed.
        auto missing = client->close("ctun9");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error(), (Failure{Cause::Refused, make_error(Kind::NotFound, "no device ctun9 here")}));

        // A reply of the wrong kind is no success, and the connection is given up.
        auto odd = client->names(entries);
        ASSERT_FALSE(odd);
        EXPECT_EQ(odd.error().cause, Cause::BadReply);
        EXPECT_TRUE(ClientAccess::broken(*client));
        // Seven calls have used up the seven replies, so serve has ended or is about to. With one
        // call fewer, this join would wait on a recv.
        sent = helper.finish();
    }
    // The failed calls count too, since each of them did send its request. The indices follow the
    // order of the calls: 2 is the first routes call, 5 the close.
    ASSERT_EQ(sent.size(), 7u);
    EXPECT_EQ(sent[0], Request{Request::Open{spec}});
    EXPECT_EQ(sent[2], (Request{Request::Routes{"ctun0", {{v4("198.18.0.9")}, {}}}}));
    EXPECT_EQ(sent[4], Request{Request::Names{entries}});
    EXPECT_EQ(sent[5], Request{Request::Close{"ctun9"}});
}

// Everything the helper would end the session over, or could not read, stays
// on this side, in the helper's own words.
TEST(Client, CallerMistakesAreFoundBeforeSending) {
    const Ipv4 a4 = v4("198.18.0.1");
    const auto open = [](std::string name) {
        return Request{Request::Open{{std::move(name), v6("fd00::1"), v4("198.18.0.1"), 1280}}};
    };
    // Makes count equal entries. Duplicates are no matter to check_request, so a case can reach a
    // limit by repetition.
    const auto names = [&](std::size_t count, std::string first) {
        return Request{Request::Names{
            std::vector<names::NameEntry>(count, names::NameEntry{std::move(first), "b", a4, std::nullopt})}};
    };
    struct Case {
        const char* what;
        Request request;
        const char* text;  // nullptr: it may go
    };
    // Several cases break more than one rule and fix which is reported: 256 names with 255-byte
    // labels are too big to encode, yet the label rule is what the caller hears.
    const Case cases[] = {
        {"a device name that is not UTF-8", open("ctun\xe9"), "a name is not UTF-8"},
        {"a device name of another shape", open("eth0"), "a tunnel device is named ctun and up to 11 of a-z0-9"},
        {"the dummy link", open("ctundns"), "a tunnel device is named ctun and up to 11 of a-z0-9"},
        {"a device name of 16 bytes", open("ctun012345678901"), "a tunnel device is named ctun and up to 11 of a-z0-9"},
        {"a device name of 256 bytes", open("ctun" + std::string(252, 'a')), "a name is longer than 255 bytes"},
        {"a close of a bad name", Request{Request::Close{"ctun\xff"}}, "a name is not UTF-8"},
        {"routes over ROUTES_MAX",
         Request{Request::Routes{"ctun0", {std::vector<Ipv4>(1000, a4), std::vector<Ipv6>(1001, v6("fd00::7"))}}},
         "a request names more than ROUTES_MAX routes"},
        {"routes at ROUTES_MAX",
         Request{Request::Routes{"ctun0", {std::vector<Ipv4>(1000, a4), std::vector<Ipv6>(1000, v6("fd00::7"))}}},
         nullptr},
        {"a label that is not UTF-8", names(1, "caf\xe9"), "a name is not UTF-8"},
        {"a label of 33 bytes", names(1, std::string(33, 'a')), "a name label is 1 to 32 of a-z, 0-9 and single -"},
        {"an empty label", names(1, ""), "a name label is 1 to 32 of a-z, 0-9 and single -"},
        {"a label with a NUL byte", names(1, std::string("a\0b", 3)),
         "a name label is 1 to 32 of a-z, 0-9 and single -"},
        {"labels of 200 bytes, over MESSAGE_MAX", names(100, std::string(200, 'a')),
         "a name label is 1 to 32 of a-z, 0-9 and single -"},
        {"labels of 255 bytes, over the body's 65535", names(256, std::string(255, 'a')),
         "a name label is 1 to 32 of a-z, 0-9 and single -"},
        {"more than NAMES_MAX", names(257, "a"), "a request names more than NAMES_MAX names"},
        {"NAMES_MAX names of 32-byte labels", names(256, std::string(32, 'a')), nullptr},
        {"a list", Request{Request::List{}}, nullptr},
    };
    for (const auto& c : cases) {
        auto checked = check_request(c.request);
        if (c.text == nullptr) {
            // The streamed part is evaluated only when the expectation fails, so error() is not
            // called on a success.
            EXPECT_TRUE(checked) << c.what << ": " << checked.error().text;
            continue;
        }
        ASSERT_FALSE(checked) << c.what;
        EXPECT_EQ(checked.error(), make_error(Kind::InvalidInput, c.text)) << c.what;
    }
}

TEST(Client, ASocketPathThatCannotBeIsAnArgument) {
    // The length of 8 keeps the NUL and the "b" after it; without it the string would end at
    // "/run/a". The last path, 1 + 107 = 108 bytes, is the shortest that is too long.
    const struct {
        std::string path;
        const char* text;
    } cases[] = {
        {"", "the socket path is empty"},
        {std::string("/run/a\0b", 8), "the socket path holds a NUL byte"},
        {"/" + std::string(198, 'x'), "the socket path is 199 bytes, longer than the 107 a socket address holds"},
        {"/" + std::string(107, 'x'), "the socket path is 108 bytes, longer than the 107 a socket address holds"},
    };
    for (const auto& c : cases) {
        auto client = Client::connect(c.path, 1s);
        ASSERT_FALSE(client) << c.text;
        EXPECT_EQ(client.error(), (Failure{Cause::Argument, make_error(Kind::InvalidInput, c.text)}));
    }
}

// A helper that takes the connection into its backlog and never answers: the
// call gives up at its deadline, however many signals come meanwhile.
TEST(Client, TheDeadlineHoldsUnderPeriodicSignals) {
    support::TempDir dir;
    auto listener = seqpacket::Listener::bind((dir / "helper.sock").string());
    ASSERT_TRUE(listener) << listener.error().text;
    auto client = Client::connect((dir / "helper.sock").string(), 1000ms);
    ASSERT_TRUE(client) << client.error().error.text;
    // Started after the connect, so it disturbs only the list call. At 400 ms against a timeout of
    // 1000 ms, signals fall inside the wait, and a wait that began its full time again after each
    // would overrun the deadline.
    support::PeriodicAlarm alarm(400ms);
    // Read before the call, hence before the deadline is set inside it, so a correct wait can't
    // measure less than 1000 ms.
    const auto start = std::chrono::steady_clock::now();
    auto listed = client->list();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().cause, Cause::TimedOut);
    EXPECT_EQ(listed.error().error.text, "the helper did not answer within 1000 ms");
    // Bounds of correctness, not of speed: not before the deadline, and long
    // before the twenty seconds that restarting waits came to.
    EXPECT_GE(took, 1000ms);
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(ClientAccess::broken(*client));
}

}  // namespace
}  // namespace tunnel::client
