/* The client library's C interface, for apps written in other languages (through their C
 * foreign-function interfaces): connect to a qxmp-host by address or announced name, answer
 * its handshake, ask for its networks, send requests and wait for frames, discover hosts.
 * The wire format is docs/protocol.md.
 *
 * A qxmp_client is used by one thread at a time. Texts that a call hands back (in a
 * qxmp_frame, a qxmp_network, qxmp_client_error ...) belong to the client and stay valid
 * until the next call on that client; they come from the network, so escape them before
 * showing them. Every text handed in is UTF-8 and may be NULL for the empty text.
 */
#ifndef QXMP_CLIENT_H
#define QXMP_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define QXMP_CLIENT_C_API
#else
#define QXMP_CLIENT_C_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum qxmp_status {
    QXMP_OK = 0,
    QXMP_TIMEOUT = 1,        /* nothing arrived in time */
    QXMP_CLOSED = 2,         /* the host closed the connection, or there is none */
    QXMP_BROKEN = 3,         /* the host sent bytes that are not frames; connection closed */
    QXMP_INTERRUPTED = 4,    /* qxmp_client_interrupt was called */
    QXMP_TOO_LARGE = 5,      /* the message does not fit in one frame; nothing was sent */
    QXMP_CONNECT_FAILED = 6, /* no connection: cannot resolve, refused, not found, timed out */
    QXMP_BAD_ARGUMENT = 7    /* a NULL client, a bad target text, an index out of range */
} qxmp_status;

/* Waits for a frame of any type code. */
#define QXMP_ANY_TYPE INT32_MIN

typedef struct qxmp_client qxmp_client;

/* One received frame: its header members, and the result of the reply classes (codes 804,
 * 814, 822, 832, 852: has_result 1). */
typedef struct qxmp_frame {
    int32_t type;
    int32_t echo_id;
    const char* note;
    const char* echo_text;
    int has_result;
    int32_t result;
    const char* result_text;
} qxmp_frame;

/* One network of the network-information reply: type 0 wired, 1 wireless, -1 the display
 * board's own network. */
typedef struct qxmp_network {
    int32_t type;
    const char* ip;
    const char* name;
} qxmp_network;

/* One host announced on the local network. */
typedef struct qxmp_host {
    const char* name;
    const char* address; /* numeric; an IPv6 link-local one carries %interface */
    int port;
    const char* interface_name;
} qxmp_host;

typedef void (*qxmp_host_callback)(const qxmp_host* host, void* context);

/* A client that answers the handshake with this name and version. NULL when out of memory. */
QXMP_CLIENT_C_API qxmp_client* qxmp_client_new(const char* client_name, int32_t major,
                                               int32_t minor, int32_t patch, int32_t build);
QXMP_CLIENT_C_API void qxmp_client_free(qxmp_client* client);

/* Connects to "HOST:PORT", "[IPV6]:PORT" or the host announced under a name. */
QXMP_CLIENT_C_API qxmp_status qxmp_client_connect(qxmp_client* client, const char* target,
                                                  int timeout_ms);
/* Waits for the host's handshake request and answers it. */
QXMP_CLIENT_C_API qxmp_status qxmp_client_handshake(qxmp_client* client, int timeout_ms);
/* The handshake request's texts: the host's name and version. */
QXMP_CLIENT_C_API const char* qxmp_client_server_name(const qxmp_client* client);
QXMP_CLIENT_C_API const char* qxmp_client_server_version(const qxmp_client* client);

/* The network-information request; the reply's result and texts go to `reply` (may be
 * NULL), its networks to qxmp_client_network_count / qxmp_client_network. */
QXMP_CLIENT_C_API qxmp_status qxmp_client_request_networks(qxmp_client* client, int timeout_ms,
                                                           qxmp_frame* reply);
QXMP_CLIENT_C_API size_t qxmp_client_network_count(const qxmp_client* client);
QXMP_CLIENT_C_API qxmp_status qxmp_client_network(const qxmp_client* client, size_t index,
                                                  qxmp_network* network);

/* Sends a message of the class the protocol gives `type`, its members at their defaults but
 * echoId, echoText and, for the request class (codes 803, 813, 821, 831, 834, 841, 851, 853),
 * sessionText and sessionValue. */
QXMP_CLIENT_C_API qxmp_status qxmp_client_send(qxmp_client* client, int32_t type, int32_t echo_id,
                                               const char* echo_text, const char* session_text,
                                               int32_t session_value);
/* Waits for the next frame of type code `type` (QXMP_ANY_TYPE: any); frames of other codes
 * that arrive first are passed over. A negative timeout waits without limit. */
QXMP_CLIENT_C_API qxmp_status qxmp_client_wait_frame(qxmp_client* client, int32_t type,
                                                     int timeout_ms, qxmp_frame* frame);

/* Ends the client's current or next wait with QXMP_INTERRUPTED; callable from any thread
 * and from a signal handler. */
QXMP_CLIENT_C_API void qxmp_client_interrupt(qxmp_client* client);
/* Why the client's last call failed, one line. */
QXMP_CLIENT_C_API const char* qxmp_client_error(const qxmp_client* client);
QXMP_CLIENT_C_API const char* qxmp_status_text(qxmp_status status);

/* Lists the hosts announced on the local network within timeout_ms, one call of `found` each.
 * On failure (no mDNS responder) writes why into error (error_size bytes, may be 0). */
QXMP_CLIENT_C_API qxmp_status qxmp_discover(int timeout_ms, qxmp_host_callback found, void* context,
                                            char* error, size_t error_size);

#ifdef __cplusplus
}
#endif

#endif /* QXMP_CLIENT_H */
