// The ceiling of one thread answering UDP on this machine: batches of
// datagrams taken with recvmmsg, each answered with one fixed A record
// (198.18.0.1) after its question, and sent back with sendmmsg. No parsing,
// no zone: what is left is the cost of the system calls.
//   udp_ceiling ADDRESS PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: udp_ceiling ADDRESS PORT\n");
        return 2;
    }
    constexpr unsigned BATCH = 32;
    constexpr std::size_t SIZE = 2048;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
    if (fd < 0 || ::inet_pton(AF_INET, argv[1], &sa.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        std::perror("udp_ceiling");
        return 1;
    }
    static std::array<std::array<std::uint8_t, SIZE + 16>, BATCH> buffers;
    std::array<sockaddr_in, BATCH> peers;
    std::array<iovec, BATCH> iov;
    std::array<mmsghdr, BATCH> msgs;
    const std::uint8_t answer[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 5, 0, 4, 198, 18, 0, 1};
    for (;;) {
        for (unsigned i = 0; i < BATCH; ++i) {
            iov[i] = iovec{buffers[i].data(), SIZE};
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_name = &peers[i];
            msgs[i].msg_hdr.msg_namelen = sizeof peers[i];
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int got = ::recvmmsg(fd, msgs.data(), BATCH, MSG_WAITFORONE, nullptr);
        if (got <= 0) continue;
        for (int i = 0; i < got; ++i) {
            std::uint8_t* m = buffers[i].data();
            const std::size_t n = msgs[i].msg_len;
            if (n < 12) {
                iov[i].iov_len = 0;
                continue;
            }
            m[2] = static_cast<std::uint8_t>(0x84 | (m[2] & 0x01));
            m[3] = 0;
            m[7] = 1;  // ANCOUNT 1
            std::memcpy(m + n, answer, sizeof answer);
            iov[i].iov_len = n + sizeof answer;
        }
        for (int sent = 0; sent < got;) {
            const int n = ::sendmmsg(fd, msgs.data() + sent, static_cast<unsigned>(got - sent), MSG_NOSIGNAL);
            sent += n > 0 ? n : 1;
        }
    }
}
