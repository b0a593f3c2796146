/* qxmp-netinfo: asks a display's host for its networks through libqxmp-client's C interface
 * and prints the answer, one network a line.
 *
 *   qxmp-netinfo [HOST:PORT | NAME] [TIMEOUT_MS]     (default 127.0.0.1:18851, 3000 ms)
 *
 * Exit codes: 0 the answer was printed, 1 usage, 2 cannot connect, 3 no handshake, 4 no
 * answer. Texts from the host are printed with control bytes as \xNN, never raw.
 */
#include <stdio.h>
#include <stdlib.h>

#include "client/qxmp_client.h"

static void print_escaped(const char* text) {
    for (const unsigned char* p = (const unsigned char*)text; *p != '\0'; ++p) {
        if (*p < 0x20 || *p == 0x7f)
            printf("\\x%02x", *p);
        else if (*p == '\\')
            fputs("\\\\", stdout);
        else
            putchar(*p);
    }
}

static const char* kind(int32_t type) {
    switch (type) {
        case 0:
            return "wired";
        case 1:
            return "wireless";
        case -1:
            return "board";
        default:
            return "other";
    }
}

int main(int argc, char** argv) {
    const char* target = argc > 1 ? argv[1] : "127.0.0.1:18851";
    const int timeout_ms = argc > 2 ? atoi(argv[2]) : 3000;
    if (argc > 3 || timeout_ms <= 0) {
        fprintf(stderr, "usage: qxmp-netinfo [HOST:PORT | NAME] [TIMEOUT_MS]\n");
        return 1;
    }
    qxmp_client* client = qxmp_client_new("qxmp-netinfo", 1, 0, 0, 0);
    if (client == NULL) {
        fprintf(stderr, "qxmp-netinfo: out of memory\n");
        return 2;
    }
    int rc = 0;
    qxmp_frame reply;
    qxmp_status status = qxmp_client_connect(client, target, timeout_ms);
    if (status != QXMP_OK)
        rc = status == QXMP_BAD_ARGUMENT ? 1 : 2;
    else if (qxmp_client_handshake(client, timeout_ms) != QXMP_OK)
        rc = 3;
    else if (qxmp_client_request_networks(client, timeout_ms, &reply) != QXMP_OK)
        rc = 4;
    if (rc != 0) {
        fprintf(stderr, "qxmp-netinfo: %s\n", qxmp_client_error(client));
        qxmp_client_free(client);
        return rc;
    }
    printf("host: ");
    print_escaped(qxmp_client_server_name(client));
    putchar(' ');
    print_escaped(qxmp_client_server_version(client));
    printf("\nresult: %d (", reply.result);
    print_escaped(reply.result_text);
    printf(")\n");
    const size_t count = qxmp_client_network_count(client);
    for (size_t i = 0; i < count; ++i) {
        qxmp_network network;
        if (qxmp_client_network(client, i, &network) != QXMP_OK) continue;
        printf("%d %s ", network.type, kind(network.type));
        print_escaped(network.ip);
        putchar(' ');
        print_escaped(network.name);
        putchar('\n');
    }
    qxmp_client_free(client);
    return 0;
}
