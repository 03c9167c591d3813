/*
 * A tunnel client in a few lines: opens ctun0 through corvane-tunnel-helper,
 * routes two addresses through it, publishes www.office.corvane, shows what the
 * helper holds for this user, and closes the device.
 *
 *   cc -std=c99 -o client client.c $(pkg-config --cflags --libs corvane-tunnel-client)
 *   ./client [SOCKET]
 */
#define _POSIX_C_SOURCE 200809L

#include <corvane-tunnel/client.h>
#include <stdio.h>
#include <unistd.h>

static int failed(const char* what, const corvane_error* error) {
    fprintf(stderr, "client: %s: %s (%s)\n", what, error->text, corvane_code_text(error->code));
    return 1;
}

int main(int argc, char** argv) {
    const char* socket_path = argc > 1 ? argv[1] : NULL; /* NULL: the helper's default socket */
    corvane_error error;
    corvane_client* client = NULL;
    if (corvane_connect(socket_path, 0, &client, &error) != CORVANE_OK) return failed("connect", &error);

    corvane_device_spec spec = {"ctun0", {{0}}, {{0}}, 1280};
    corvane_parse_ipv4("198.18.0.1", &spec.v4);
    corvane_parse_ipv6("fd00:1::1", &spec.v6);
    int device = -1;
    int ipv6 = 0;
    if (corvane_open(client, &spec, &device, &ipv6, &error) != CORVANE_OK) {
        corvane_disconnect(client);
        return failed("open", &error);
    }
    printf("opened ctun0 (%s)\n", ipv6 ? "IPv6 configured" : "IPv4 only");

    /* Host routes for one address of each family behind the tunnel. */
    corvane_ipv4 route4;
    corvane_ipv6 route6;
    corvane_parse_ipv4("198.18.1.1", &route4);
    corvane_parse_ipv6("fd00:1::7", &route6);
    corvane_withheld* withheld = NULL;
    int status = 0;
    if (corvane_routes(client, "ctun0", &route4, 1, &route6, 1, &withheld, &error) != CORVANE_OK) {
        status = failed("routes", &error);
        goto out;
    }
    if (withheld == NULL) {
        printf("routed 2 addresses, none withheld\n");
    } else {
        printf("routed; %zu withheld because others use them\n", withheld->v4_count + withheld->v6_count);
        corvane_withheld_free(withheld);
    }

    /* A name for those addresses, answered while ctun0 routes them. */
    corvane_name name = {"www", "office", route4, 1, route6};
    int answering = 0;
    if (corvane_names(client, &name, 1, &answering, &error) != CORVANE_OK) {
        status = failed("names", &error);
        goto out;
    }
    printf("published www.office.corvane (resolver routes .corvane: %s)\n", answering ? "yes" : "no");

    corvane_listing* listing = NULL;
    if (corvane_list(client, &listing, &error) != CORVANE_OK) {
        status = failed("list", &error);
        goto out;
    }
    for (size_t i = 0; i < listing->count; ++i) {
        const corvane_device_info* d = &listing->devices[i];
        char v4[CORVANE_ADDRESS_TEXT_MAX];
        char v6[CORVANE_ADDRESS_TEXT_MAX];
        corvane_format_ipv4(&d->v4, v4, sizeof v4);
        corvane_format_ipv6(&d->v6, v6, sizeof v6);
        printf("%s uid %u conn %llu v4 %s v6 %s routes %u/%u names %u\n", d->name, (unsigned)d->uid,
               (unsigned long long)d->connection, v4, v6, d->routes4, d->routes6, d->names);
    }
    corvane_listing_free(listing);

    if (corvane_close(client, "ctun0", &error) != CORVANE_OK) {
        status = failed("close", &error);
        goto out;
    }
    printf("closed ctun0\n");

out:
    close(device);
    corvane_disconnect(client);
    return status;
}
