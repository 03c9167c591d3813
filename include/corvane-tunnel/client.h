/*
 * libcorvane-tunnel-client: the client side of corvane-tunnel-helper's control
 * socket, for tunnel clients written in C or C++.
 *
 * The helper runs as root and, for any local user, creates TUN devices with
 * their addresses and host routes, lets their traffic through the host
 * firewall, and publishes DNS names under "corvane" for addresses behind the
 * tunnel. This library connects to its socket, sends one request at a time and
 * decodes the reply; docs/protocol.md describes the same messages byte for
 * byte for clients in other languages.
 *
 * Build with `pkg-config --cflags --libs corvane-tunnel-client`, or in CMake
 * with `find_package(CorvaneTunnelClient)` and the imported target
 * `CorvaneTunnelClient::client`. The header is C99 and can be included from
 * C++ as it is.
 *
 * Errors are values. Every call that can fail returns a corvane_code:
 * CORVANE_OK (0) on success, else the reason. When the caller passes a
 * corvane_error, it is filled with the code, the errno of a system failure
 * and a one-line English text fit for a user (for a refusal, the helper's own
 * sentence). Nothing aborts, nothing throws, nothing is written to standard
 * output or error. Every pointer argument is checked: a NULL where an object
 * is needed gives CORVANE_E_ARGUMENT and changes nothing. A call that fails
 * leaves no descriptor or memory behind.
 *
 * Time: every call that talks to the helper blocks until its reply comes,
 * for at most the connection's timeout_ms: the send and the wait for the
 * reply share one deadline on the monotonic clock, and a signal that
 * interrupts the wait neither restarts it nor cuts it short. The helper
 * handles the requests of all clients one at a time, so a call may take a few
 * seconds. An event loop therefore calls from a thread of its own (one thread
 * per client at a time, as below), or accepts a block of up to timeout_ms;
 * the library has no asynchronous calls. corvane_client_fd is for poll(2)
 * only to learn that the helper went away (POLLRDHUP, POLLHUP) between calls.
 *
 * Caller mistakes: whatever the helper would treat as a protocol error, and
 * so answer by ending the session and deleting every device of the
 * connection, is refused here with CORVANE_E_ARGUMENT before anything is
 * sent, in the helper's own words: strings that are not UTF-8, device names
 * that are not "ctun" and up to 11 of a-z0-9, labels that break the name
 * rules, more routes or names than the limits, a message over the helper's
 * size. Values the helper checks and refuses without ending the session
 * (addresses outside the tunnel ranges, the MTU) are the helper's to refuse:
 * CORVANE_E_INVALID.
 *
 * Growing the interface: within soname 0 no struct of this header changes
 * size or layout and no enumerator changes value. New fields come with new
 * functions (and new structs) in a new symbol version node that inherits
 * CORVANE_TUNNEL_0, so a program built against an older header keeps working
 * with a newer library. Enumerations may gain values: treat a value this
 * header does not name as unknown (see corvane_firewall). A change that
 * cannot follow this rule takes a new soname.
 *
 * Threads: a corvane_client is used by one thread at a time. The calls on one
 * client must not overlap (take a lock around them when several threads share
 * it); different clients are independent and may be used from different
 * threads at once. The functions that take no client (corvane_connect,
 * corvane_parse_*, corvane_format_*, corvane_code_text, the *_free functions)
 * may be called from any thread. The library starts no threads, installs no
 * signal handlers and sends with MSG_NOSIGNAL, so a helper that goes away
 * never raises SIGPIPE. Every descriptor it opens is close-on-exec.
 */
#ifndef CORVANE_TUNNEL_CLIENT_H
#define CORVANE_TUNNEL_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define CORVANE_API __attribute__((visibility("default")))
#else
#define CORVANE_API
#endif

/* The version of this header; corvane_version() gives the library's. */
#define CORVANE_VERSION_MAJOR 0
#define CORVANE_VERSION_MINOR 1
#define CORVANE_VERSION_PATCH 0
#define CORVANE_VERSION "0.1.0"

/* Where the helper listens unless it was started with --socket. */
#define CORVANE_DEFAULT_SOCKET "/run/corvane-tunnel/helper.sock"

/* The helper's limits, checked here before anything is sent. */
#define CORVANE_DEVICE_NAME_MAX 15 /* "ctun" and up to 11 of a-z0-9 */
#define CORVANE_ROUTES_MAX 2000    /* IPv4 and IPv6 routes of one device together */
#define CORVANE_NAMES_MAX 256      /* name entries of one connection */
#define CORVANE_LABEL_MAX 32       /* bytes of one label */
#define CORVANE_TEXT_MAX 512       /* corvane_error.text, NUL included */

typedef enum corvane_code {
    CORVANE_OK = 0,

    /* The helper refused the request; the text is its sentence. The first six
     * are the refusal codes 1 to 6 of the protocol. */
    CORVANE_E_INVALID = 1,    /* the request breaks the helper's rules: fix it */
    CORVANE_E_EXISTS = 2,     /* a network device of that name exists */
    CORVANE_E_PERMISSION = 3, /* not this connection's device (also one that is gone), too many devices, or the
                                 firewall refused */
    CORVANE_E_NOT_FOUND = 4,  /* the helper cannot find what the device needs (a missing /dev/net/tun) */
    CORVANE_E_LIMITED = 5,    /* too many in a second (4 route or name changes): try again a second later */
    CORVANE_E_UNSUPPORTED = 6,
    CORVANE_E_REFUSED = 7, /* refused for any other reason (code 0 and unknown codes): a host program failed;
                              the connection stays */
    /* corvane_open only: the device's own addresses are in use on the host
     * or by another connection; corvane_error.held names them. */
    CORVANE_E_HELD = 8,

    /* Failures on this side. */
    CORVANE_E_ARGUMENT = 16,  /* nothing was sent: a NULL pointer, or a value the helper would end the session over */
    CORVANE_E_SYSTEM = 17,    /* a system call failed: corvane_error.sys_errno says why (EAGAIN: no reply within
                                 timeout_ms; the connection is given up) */
    CORVANE_E_CLOSED = 18,    /* the helper ended the connection, or an earlier failure did */
    CORVANE_E_BAD_REPLY = 19, /* the reply does not decode, does not answer the request, or breaks its rules */
    CORVANE_E_NO_LIST = 20,   /* the helper is older than corvane_list */
    CORVANE_E_MEMORY = 21
} corvane_code;

typedef struct corvane_ipv4 {
    uint8_t octets[4];
} corvane_ipv4;

typedef struct corvane_ipv6 {
    uint8_t octets[16];
} corvane_ipv6;

/* How much of a Held refusal corvane_error keeps: an open conflicts with at
 * most its own two addresses. */
#define CORVANE_ERROR_HELD_MAX 4

typedef struct corvane_error {
    corvane_code code;
    int sys_errno;               /* for CORVANE_E_SYSTEM, else 0 */
    char text[CORVANE_TEXT_MAX]; /* NUL-terminated, cut on a character boundary */
    /* For CORVANE_E_HELD: how many addresses the helper named, and the first
     * CORVANE_ERROR_HELD_MAX of each family. */
    size_t held_v4_count;
    size_t held_v6_count;
    corvane_ipv4 held_v4[CORVANE_ERROR_HELD_MAX];
    corvane_ipv6 held_v6[CORVANE_ERROR_HELD_MAX];
} corvane_error;

/* A connection to the helper. */
typedef struct corvane_client corvane_client;

/* Connects to the helper's socket: `path` NULL means CORVANE_DEFAULT_SOCKET;
 * an empty path, one with 108 bytes or more, gives CORVANE_E_ARGUMENT.
 * `timeout_ms` bounds the connect and then each later call whole (0 means the
 * 30 s the helper may need when other clients' requests run before yours; the
 * helper handles the requests of all clients one at a time). On success
 * *client is the new connection; on failure it is NULL. The helper counts the
 * connection against the limits of 8 per user and 64 in all: over them it
 * closes the connection, which the first request sees as CORVANE_E_CLOSED. */
CORVANE_API corvane_code corvane_connect(const char* path, unsigned timeout_ms, corvane_client** client,
                                         corvane_error* error);

/* Closes the connection; the helper then deletes every device it opened.
 * NULL is allowed and does nothing. */
CORVANE_API void corvane_disconnect(corvane_client* client);

/* The connection's socket, for poll(2): it becomes readable (POLLRDHUP,
 * POLLHUP) when the helper goes away. Not to be read, written or closed. */
CORVANE_API int corvane_client_fd(const corvane_client* client);

typedef struct corvane_device_spec {
    const char* name; /* "ctun" and up to 11 of a-z and 0-9 */
    corvane_ipv4 v4;  /* inside 198.18.0.0/15 */
    corvane_ipv6 v6;  /* inside fd00::/8 */
    uint16_t mtu;     /* 1280 */
} corvane_device_spec;

/* Opens a TUN device. On success *device_fd is the device's descriptor
 * (close-on-exec), which the caller owns: read and write IP packets on it, and
 * close it (or corvane_close) to delete the device. *ipv6 is 1 when the device
 * got its IPv6 address, 0 when IPv6 is off on the host; `ipv6` may be NULL.
 * On failure *device_fd is -1. */
CORVANE_API corvane_code corvane_open(corvane_client* client, const corvane_device_spec* spec, int* device_fd,
                                      int* ipv6, corvane_error* error);

/* The addresses a route request left out because the host or another
 * connection uses them. */
typedef struct corvane_withheld {
    size_t v4_count;
    corvane_ipv4* v4;
    size_t v6_count;
    corvane_ipv6* v6;
} corvane_withheld;

/* Sets the device's whole set of host routes (an empty set removes them all);
 * at most CORVANE_ROUTES_MAX together. The arrays may be NULL when their count
 * is 0. On success, when `withheld` is not NULL, *withheld is what was left
 * out (NULL when everything was routed), to be freed with
 * corvane_withheld_free. */
CORVANE_API corvane_code corvane_routes(corvane_client* client, const char* device, const corvane_ipv4* v4,
                                        size_t v4_count, const corvane_ipv6* v6, size_t v6_count,
                                        corvane_withheld** withheld, corvane_error* error);

CORVANE_API void corvane_withheld_free(corvane_withheld* withheld);

/* Deletes a device this connection opened. */
CORVANE_API corvane_code corvane_close(corvane_client* client, const char* device, corvane_error* error);

/* One name: first.second.corvane for these addresses. */
typedef struct corvane_name {
    const char* first;  /* a label: 1 to 32 of a-z, 0-9 and single hyphens */
    const char* second; /* a label as above */
    corvane_ipv4 v4;
    int has_v6; /* nonzero: v6 is published too */
    corvane_ipv6 v6;
} corvane_name;

/* Sets the connection's whole set of names (count 0 withdraws them all); at
 * most CORVANE_NAMES_MAX. A name is answered while one of the connection's
 * devices routes its addresses. `names` may be NULL when `count` is 0. On
 * success *answering (when not NULL) is 1 when systemd-resolved sends the
 * corvane domain to the helper, 0 when only 127.83.72.1 port 53 answers. */
CORVANE_API corvane_code corvane_names(corvane_client* client, const corvane_name* names, size_t count, int* answering,
                                       corvane_error* error);

/* How a device's traffic is let through the host firewall. A newer helper
 * may have a mechanism this library does not know: it is reported as
 * CORVANE_FIREWALL_UNKNOWN, never as a failure of corvane_list. */
typedef enum corvane_firewall {
    CORVANE_FIREWALL_NONE = 0,
    CORVANE_FIREWALL_FIREWALLD = 1,
    CORVANE_FIREWALL_NFT = 2,
    CORVANE_FIREWALL_IPTABLES = 3,
    CORVANE_FIREWALL_UNKNOWN = 255
} corvane_firewall;

typedef struct corvane_device_info {
    char name[CORVANE_DEVICE_NAME_MAX + 1]; /* NUL-terminated */
    uint32_t uid;                           /* the owner */
    uint64_t connection;                    /* the number of the connection that opened it */
    corvane_ipv4 v4;
    corvane_ipv6 v6;
    uint16_t mtu;
    int ipv6; /* 1 when the device got its IPv6 address */
    corvane_firewall firewall;
    unsigned routes4;
    unsigned routes6;
    unsigned names; /* names answered through this device */
} corvane_device_info;

typedef struct corvane_listing {
    int answering;  /* as for corvane_names */
    int every_user; /* 1: every user's devices (the caller is root); 0: only the caller's */
    unsigned pending; /* firewall withdrawals the helper still retries; 0 unless every_user */
    size_t count;
    corvane_device_info* devices; /* sorted by name */
} corvane_listing;

/* The devices this connection's user may see: every device for root, only
 * their own for anybody else. *listing is to be freed with
 * corvane_listing_free. A helper older than this request answers with a
 * protocol error and closes the connection: CORVANE_E_NO_LIST. */
CORVANE_API corvane_code corvane_list(corvane_client* client, corvane_listing** listing, corvane_error* error);

CORVANE_API void corvane_listing_free(corvane_listing* listing);

/* Strict parsers of the standard text forms (dotted quad; RFC 4291 text with
 * at most one ::), for convenience. CORVANE_E_ARGUMENT when the text is not
 * one. */
CORVANE_API corvane_code corvane_parse_ipv4(const char* text, corvane_ipv4* address);
CORVANE_API corvane_code corvane_parse_ipv6(const char* text, corvane_ipv6* address);

/* Longest text of corvane_format_*, NUL included. */
#define CORVANE_ADDRESS_TEXT_MAX 46

/* The standard text form (compressed for IPv6) into `text`, which holds
 * `size` bytes; CORVANE_E_ARGUMENT when it does not fit. */
CORVANE_API corvane_code corvane_format_ipv4(const corvane_ipv4* address, char* text, size_t size);
CORVANE_API corvane_code corvane_format_ipv6(const corvane_ipv6* address, char* text, size_t size);

/* A short description of a code ("refused: invalid input", ...); never NULL. */
CORVANE_API const char* corvane_code_text(corvane_code code);

/* The library's version, "MAJOR.MINOR.PATCH": at run time, where
 * CORVANE_VERSION is the header's at build time. */
CORVANE_API const char* corvane_version(void);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_TUNNEL_CLIENT_H */
