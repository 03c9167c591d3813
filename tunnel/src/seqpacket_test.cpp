/*
 * Runs the control socket against the real kernel, with both ends in one process and nearly every
 * call on one thread. Tests that need a ready connection build a Pair, act on one end and check
 * what the other end sees; the rest drive bind, connect and accept on paths in a temporary
 * directory. Errors are mostly compared whole, so their text or errno is pinned as well as their
 * kind. Leaks are looked for by comparing the process's open descriptors before and after a
 * receive.
 */
#include "seqpacket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "support.hpp"

namespace tunnel::seqpacket {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Bind and connect must both refuse a bad path with exactly this text.
constexpr const char* PATH_TEXT = "a socket path is empty of NUL bytes and shorter than 108 bytes";

// The listing includes the descriptor the iterator itself holds, which is closed again by the time
// the set is returned. Two snapshots still compare equal when nothing leaked, because the kernel
// hands out the lowest free number and the iterator gets the same one again.
std::set<int> open_descriptors() {
    std::set<int> fds;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) fds.insert(std::stoi(entry.path().filename()));
    return fds;
}

// A listener and both ends of one connection to it.
struct Pair {
    // Members are built in this order and destroyed in reverse, so the directory exists before the
    // bind and outlives the sockets. One thread is enough: connect finishes once the connection is
    // queued, before accept takes it.
    support::TempDir dir;
    std::string path = dir / "s";
    Listener listener = Listener::bind(path).value();
    Socket client = Socket::connect(path, 5s).value();
    Accepted server = listener.accept(5s).value().value();
};

// Sends `count` descriptors of /dev/null in one SCM_RIGHTS block, beside one byte.
void send_descriptors(int socket, std::size_t count) {
    std::vector<int> fds;
    for (std::size_t i = 0; i < count; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // CMSG_SPACE counts the padding after the data and CMSG_LEN below does not: for 13 descriptors
    // on a 64-bit system the buffer is 72 bytes while cmsg_len is 68.
    std::vector<unsigned char> control(CMSG_SPACE(count * sizeof(int)));
    std::uint8_t byte = 1;
    iovec iov{&byte, 1};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(count * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds.data(), count * sizeof(int));
    ASSERT_EQ(::sendmsg(socket, &msg, 0), 1) << std::strerror(errno);
    // The queued message holds its own references, so closing these does not disturb what is in
    // flight.
    for (int fd : fds) ::close(fd);
}

TEST(Seqpacket, MessageSizes) {
    struct Case {
        std::size_t size;
        bool whole;
    };
    const Case cases[] = {{1, true}, {36000, true}, {36001, false}, {60000, false}};
    Pair p;
    for (const auto& c : cases) {
        Bytes sent(c.size);
        for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7);
        // The send has to succeed for 36001 and 60000 bytes too: the length limit is the
        // receiver's to enforce.
        ASSERT_TRUE(p.client.send(sent));
        auto got = p.server.socket.recv();
        if (c.whole) {
            ASSERT_TRUE(got) << c.size << ": " << got.error().text;
            EXPECT_EQ(got->bytes, sent);
            EXPECT_TRUE(got->fds.empty());
        } else {
            ASSERT_FALSE(got) << c.size;
            EXPECT_EQ(got.error(), make_error(Kind::InvalidData, "a message is longer than MESSAGE_MAX"));
        }
    }
}

TEST(Seqpacket, DescriptorsPassCloseOnExecAndStayWithTheSender) {
    Pair p;
    const int passed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const Bytes bytes{1, 2, 3};
    ASSERT_TRUE(p.server.socket.send(bytes, passed));
    EXPECT_GE(::fcntl(passed, F_GETFD), 0);  // still open here
    ::close(passed);
    // The sender's copy is closed by now, so the descriptor that arrives lives on the reference
    // the message carried.
    auto got = p.client.recv();
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->bytes, bytes);
    ASSERT_EQ(got->fds.size(), 1u);
    // Close-on-exec belongs to a descriptor, not to the open file, so the flag given to open above
    // does not travel; the receiving side has to set it.
    EXPECT_EQ(::fcntl(got->fds[0].get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST(Seqpacket, TwelveDescriptorsFitThirteenAreRefusedAndClosed) {
    Pair p;
    send_descriptors(p.client.fd(), 12);
    auto twelve = p.server.socket.recv();
    ASSERT_TRUE(twelve) << twelve.error().text;
    EXPECT_EQ(twelve->fds.size(), 12u);
    twelve->fds.clear();

    // One past the limit, then far past it, where the kernel has many more descriptors than the
    // control buffer can take.
    for (std::size_t count : {13, 200}) {
        send_descriptors(p.client.fd(), count);
        // Taken after the helper closed its own copies and before the receive, so a difference can
        // only come from the receive.
        const auto before = open_descriptors();
        auto refused = p.server.socket.recv();
        ASSERT_FALSE(refused) << count;
        EXPECT_EQ(refused.error(), make_error(Kind::InvalidData, "a message carries more than 12 descriptors"));
        EXPECT_EQ(open_descriptors(), before) << count;
    }
}

TEST(Seqpacket, DescriptorsOfAnOverlongMessageAreClosed) {
    Pair p;
    const int passed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(p.client.send(Bytes(MESSAGE_MAX + 1), passed));
    ::close(passed);
    const auto before = open_descriptors();
    EXPECT_FALSE(p.server.socket.recv());
    EXPECT_EQ(open_descriptors(), before);
}

TEST(Seqpacket, EmptyMessageAndClosedPeer) {
    Pair p;
    // A zero-length message and a closed peer both make the system call return 0; the two halves
    // of this test require recv to tell them apart.
    ASSERT_TRUE(p.client.send({}));
    auto empty = p.server.socket.recv();
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), make_error(Kind::InvalidData, "an empty message"));

    // Replacing the socket with an empty one closes the client's end, while the server's end stays
    // open to notice it.
    p.client = Socket(Fd());
    auto closed = p.server.socket.recv();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), kind_error(Kind::UnexpectedEof));
}

TEST(Seqpacket, TimeoutsShowAsWouldBlock) {
    Pair p;
    ASSERT_TRUE(p.client.set_timeouts(50ms));
    auto nothing = p.client.recv();
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error(), os_error(EAGAIN));

    // Nobody reads the server's side: sends fill its queue and then time out.
    const Bytes chunk(4096);
    // Starts out as success, which lets the loop below make its first send.
    Status sent;
    // The count is a backstop: 10000 sends of 4096 bytes are about 41 MB, so if no send ever timed
    // out the test would fail instead of running forever.
    for (int i = 0; i < 10000 && sent; ++i) sent = p.client.send(chunk);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), os_error(EAGAIN));
}

TEST(Seqpacket, AcceptReportsThePeerAndWaitsWithALimit) {
    support::TempDir dir;
    const std::string path = dir / "s";
    auto listener = Listener::bind(path).value();
    auto none = listener.accept(0ms);
    // Running out of time is not an error: the outer result succeeds and the optional inside it is
    // empty.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    auto client = Socket::connect(path, 1s).value();
    auto accepted = listener.accept(-5s);  // a negative wait polls without waiting
    ASSERT_TRUE(accepted);
    ASSERT_TRUE(*accepted);
    EXPECT_EQ((*accepted)->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ((*accepted)->uid, static_cast<std::uint32_t>(::getuid()));
    EXPECT_EQ(::fcntl((*accepted)->socket.fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(::fcntl((*accepted)->socket.fd(), F_GETFL) & O_NONBLOCK, 0);  // sessions block
    // On Linux an accepted socket does not inherit O_NONBLOCK from its listener, so the two can
    // differ.
    EXPECT_NE(::fcntl(listener.fd(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(Seqpacket, ASignalEndsTheAcceptWait) {
    support::TempDir dir;
    auto listener = Listener::bind((dir / "s").string()).value();
    // A real handler is needed: by default SIGUSR1 ends the process, and an ignored signal would
    // not interrupt the wait.
    struct sigaction quiet {};
    quiet.sa_handler = [](int) {};
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &before), 0);
    // The signal must go to the thread that waits in accept; one sent to the whole process could
    // land on the other thread.
    const pthread_t waiting = ::pthread_self();
    std::atomic<bool> returned = false;
    // Again and again, in case the first signal came before the poll began.
    std::thread poke([&] {
        while (!returned) {
            std::this_thread::sleep_for(100ms);
            ::pthread_kill(waiting, SIGUSR1);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    auto accepted = listener.accept(60s);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The flag goes first or the join would never return, and the join comes before the old action
    // is restored, since a late SIGUSR1 could otherwise meet the default action and end the
    // process.
    returned = true;
    poke.join();
    ::sigaction(SIGUSR1, &before, nullptr);
    ASSERT_TRUE(accepted);
    EXPECT_FALSE(*accepted);
    EXPECT_LT(waited, 30s);  // the signal ended it, not the wait limit
}

TEST(Seqpacket, StaleSocketIsReplaced) {
    support::TempDir dir;
    const std::string path = dir / "s";
    { auto dead = Listener::bind(path).value(); }  // closing leaves the file
    // The leftover file is the point of the test: a plain bind on an existing path fails with
    // EADDRINUSE, so the next one has to remove it first.
    ASSERT_TRUE(fs::is_socket(path));
    auto listener = Listener::bind(path);
    ASSERT_TRUE(listener) << listener.error().text;
    auto client = Socket::connect(path, 1s);
    ASSERT_TRUE(client);
    auto accepted = listener->accept(1s);
    ASSERT_TRUE(accepted && *accepted);
}

TEST(Seqpacket, LiveListenerIsLeftAlone) {
    support::TempDir dir;
    const std::string path = dir / "s";
    auto first = Listener::bind(path).value();
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    auto second = Listener::bind(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), os_error(EADDRINUSE));
    EXPECT_EQ(second.error().text, "Address already in use (os error 98)");
    // The first listener still owns the file and gets the connection.
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // A file that had been removed and bound anew would normally show another inode number.
    EXPECT_EQ(after.st_ino, before.st_ino);
    auto client = Socket::connect(path, 1s).value();
    auto accepted = first.accept(1s);
    ASSERT_TRUE(accepted && *accepted);
}

TEST(Seqpacket, OtherFilesAtThePathAreLeftAlone) {
    support::TempDir dir;
    const std::string file = dir / "precious";
    support::write_file(file, "keep me\n");
    const std::string dangling = dir / "dangling";
    // A check that follows links would take this path for a free one, as its target does not
    // exist.
    fs::create_symlink(dir / "nothing", dangling);
    const std::string linked = dir / "linked";
    { auto dead = Listener::bind((dir / "stale").string()).value(); }
    // Followed, this link leads to a socket nobody listens at, which may be replaced; the link
    // itself may not, so the path must be judged without following it.
    fs::create_symlink(dir / "stale", linked);
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(dir / "directory");

    for (const std::string& path : {file, dangling, linked, fifo, (dir / "directory").string()}) {
        auto bound = Listener::bind(path);
        ASSERT_FALSE(bound) << path;
        EXPECT_EQ(bound.error(), os_error(EADDRINUSE)) << path;
    }
    EXPECT_EQ(support::read_file(file), "keep me\n");
    EXPECT_TRUE(fs::is_symlink(dangling));
    EXPECT_TRUE(fs::is_symlink(linked));
    EXPECT_TRUE(fs::is_socket(dir / "stale"));
    EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST(Seqpacket, PathLimits) {
    support::TempDir dir;
    const std::string base = dir.path().string() + "/";
    // Keeps the subtractions below from wrapping around, and leaves room for the padding.
    ASSERT_LT(base.size(), 100u);
    // The address structure has 108 bytes for the path; with the closing NUL, 107 is the longest
    // name that fits.
    const std::string p107 = base + std::string(107 - base.size(), 'a');
    const std::string p108 = base + std::string(108 - base.size(), 'b');
    ASSERT_EQ(p107.size(), 107u);

    auto listener = Listener::bind(p107);
    ASSERT_TRUE(listener) << listener.error().text;
    EXPECT_TRUE(Socket::connect(p107, 1s));

    // The explicit length 3 keeps the NUL and the b; without it the string would end after the a.
    const std::string with_nul = base + std::string("a\0b", 3);
    for (const std::string& bad : {p108, p108 + "c", with_nul}) {
        auto bound = Listener::bind(bad);
        ASSERT_FALSE(bound);
        EXPECT_EQ(bound.error(), make_error(Kind::InvalidInput, PATH_TEXT));
        auto connected = Socket::connect(bad, 1s);
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error(), make_error(Kind::InvalidInput, PATH_TEXT));
    }
    EXPECT_FALSE(fs::exists(p108));
}

TEST(Seqpacket, ConnectFailures) {
    support::TempDir dir;
    auto missing = Socket::connect((dir / "missing").string(), 1s);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), os_error(ENOENT));
    support::write_file(dir / "file", "");
    auto file = Socket::connect((dir / "file").string(), 1s);
    ASSERT_FALSE(file);
    // Linux refuses the connection when the path exists but is no socket, unlike the ENOENT of a
    // missing path.
    EXPECT_EQ(file.error(), os_error(ECONNREFUSED));
}

TEST(Seqpacket, SendToAClosedPeerIsAnError) {
    Pair p;
    // Only the accepted end is closed; the listener stays open, so the error comes from the
    // connection itself.
    p.server.socket = Socket(Fd());
    auto sent = p.client.send(Bytes{1});
    ASSERT_FALSE(sent);  // and no SIGPIPE ends the test
    EXPECT_EQ(sent.error(), os_error(EPIPE));
}

}  // namespace
}  // namespace tunnel::seqpacket
