/*
 * Runs the client over a real socket against a scripted helper in a second thread, and checks both
 * directions: what the client makes of each reply, and what requests the helper received. The
 * replies go out strictly in list order, one per request, so the script and the sequence of client
 * calls must be changed together. The recorded requests are read only after the helper's thread
 * has been joined.
 */
#include "client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "support.hpp"

namespace tunnel::client {
namespace {

using namespace std::chrono_literals;
using wire::Reply;
using wire::Request;

// value() throws on text that does not parse, so a mistyped address fails loudly and never becomes
// a zero address.
Ipv4 v4(const char* text) { return parse_ipv4(text).value(); }
Ipv6 v6(const char* text) { return parse_ipv6(text).value(); }

// A helper that answers each request it receives with the next scripted reply
// (and /dev/null for a Created), and records the requests.
class Scripted {
   public:
    explicit Scripted(std::vector<Reply> replies) : replies_(std::move(replies)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~Scripted() {
        // finish may already have joined the thread, and joining twice throws. Without a join on
        // the other paths, destroying a running std::thread would end the whole process.
        if (thread_.joinable()) thread_.join();
    }
    [[nodiscard]] std::string path() const { return path_; }
    // The requests received, once every scripted reply has gone out.
    [[nodiscard]] std::vector<Request> finish() {
        // The join makes it sound to read requests_ without a lock, as serve writes it from the
        // other thread. Call this once, after as many requests as there are replies; with fewer,
        // serve is still waiting for the next one.
        thread_.join();
        return requests_;
    }

   private:
    void serve() {
        auto accepted = listener_.accept(5s);
        // A failed ASSERT returns from serve alone; the test body carries on in its own thread.
        ASSERT_TRUE(accepted && *accepted);
        auto& socket = (*accepted)->socket;
        for (const auto& reply : replies_) {
            auto message = socket.recv();
            ASSERT_TRUE(message);
            requests_.push_back(Request::decode(message->bytes).value());
            Fd device;
            // Client::open insists on exactly one descriptor with Created, so only that reply gets
            // an open file.
            if (std::holds_alternative<Reply::Created>(reply.value))
                device = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            ASSERT_TRUE(socket.send(Reply::encode(reply), device.get()));
        }
    }

    support::TempDir dir_;
    // Declaration order matters: the path is built from dir_, and listener_ binds to path_. The
    // socket is therefore bound before the constructor returns and a test can connect at once.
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
    const std::vector<NameEntry> entries{{"a", "b", v4("198.18.0.1"), std::nullopt}};
    std::vector<Request> sent;
    {
        // One reply for each call below, in order: two opens, two routes, names, close, and names
        // again.
        Scripted helper({Reply{Reply::Created{true}}, Reply{Reply::Held{taken}}, Reply{Reply::Held{withheld}},
                         Reply{Reply::Done{}}, Reply{Reply::Named{true}},
                         Reply{Reply::Refused{Kind::NotFound, "no device ctun9 here"}}, Reply{Reply::Done{}}});
        auto client = Client::connect(helper.path(), 5s);
        ASSERT_TRUE(client) << client.error().text;

        auto opened = client->open(spec);
        ASSERT_TRUE(opened) << opened.error().text;
        EXPECT_TRUE(opened->ipv6);
        EXPECT_TRUE(opened->fd.valid());

        auto conflict = client->open(spec);
        ASSERT_FALSE(conflict);
        // The same Held kind that routes reports as a result must come out of open as an error,
        // with the record still attached.
        EXPECT_EQ(conflict.error(), (Error{Kind::PermissionDenied, held_text(taken), taken}));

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

        auto missing = client->close("ctun9");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error(), make_error(Kind::NotFound, "no device ctun9 here"));

        // A reply of the wrong kind is no success.
        auto odd = client->names(entries);
        ASSERT_FALSE(odd);
        EXPECT_EQ(odd.error().kind, Kind::InvalidData);
        // Fetched inside the block because helper is gone after it.
        sent = helper.finish();
    }
    // Refused and mismatched calls count too: all seven were sent. Index 2 is the first routes
    // call, since the two opens take 0 and 1.
    ASSERT_EQ(sent.size(), 7u);
    EXPECT_EQ(sent[0], Request{Request::Open{spec}});
    EXPECT_EQ(sent[2], (Request{Request::Routes{"ctun0", {{v4("198.18.0.9")}, {}}}}));
    EXPECT_EQ(sent[4], Request{Request::Names{entries}});
    EXPECT_EQ(sent[5], Request{Request::Close{"ctun9"}});
}

}  // namespace
}  // namespace tunnel::client
