// The C interface over qxclient::Client.
#include <cstring>
#include <new>

#include "client/QXClient.h"
#include "client/qxmp_client.h"

using namespace JM_Message;

// The handle behind the C calls: it owns the client and the objects that the texts handed to the
// caller point into. Members are destroyed in reverse order, so stop, whose address the client was
// given, outlives it. A handle returned by qxmp_client_new has a client, so the other functions
// test only the handle for null.
struct qxmp_client {
    // Set to 1 by qxmp_client_interrupt, possibly inside a signal handler, hence the type; Finish
    // sets it back.
    volatile std::sig_atomic_t stop = 0;
    std::unique_ptr<qxclient::Client> client;
    std::shared_ptr<JMMessageHeader> frame;  // the last one handed out: its texts stay valid
    // Held apart from frame so that receiving later frames does not drop the list; only the next
    // successful network request replaces it.
    std::shared_ptr<MirrorResponseMessage> networks;
    std::string error;
};

namespace {

qxmp_status ToC(qxclient::Status s) {
    switch (s) {
        case qxclient::Status::kOk:
            return QXMP_OK;
        case qxclient::Status::kTimeout:
            return QXMP_TIMEOUT;
        case qxclient::Status::kClosed:
            return QXMP_CLOSED;
        case qxclient::Status::kBroken:
            return QXMP_BROKEN;
        case qxclient::Status::kInterrupted:
            return QXMP_INTERRUPTED;
        case qxclient::Status::kTooLarge:
            return QXMP_TOO_LARGE;
    }
    return QXMP_BROKEN;
}

// The outcome of one call: its error text kept, an interrupt consumed.
qxmp_status Finish(qxmp_client* c, qxclient::Status s) {
    // Lowered only when a call reports the interrupt, so one raised while no wait is running stays
    // pending for a later call.
    if (s == qxclient::Status::kInterrupted) c->stop = 0;
    c->error = s == qxclient::Status::kOk ? "" : c->client->Error();
    return ToC(s);
}

// Copies pointers, not texts: the caller has to keep m in c->frame for them to stay valid.
void Fill(const std::shared_ptr<JMMessageHeader>& m, qxmp_frame* out) {
    if (out == nullptr) return;
    *out = qxmp_frame{};
    out->type = m->type;
    out->echo_id = m->echoId;
    out->note = m->note.c_str();
    out->echo_text = m->echoText.c_str();
    // A frame without a result gives C callers an empty text instead of the null left by the
    // zeroing above.
    out->result_text = "";
    // The object's class decides, not its type code; for other classes has_result and result stay
    // 0.
    if (auto* r = dynamic_cast<const JMResponseMessage*>(m.get())) {
        out->has_result = 1;
        out->result = r->result;
        out->result_text = r->resultText.c_str();
    }
}

std::string Text(const char* text) {
    return text == nullptr ? std::string() : std::string(text);
}

}  // namespace

extern "C" {

qxmp_client* qxmp_client_new(const char* client_name, int32_t major, int32_t minor, int32_t patch,
                             int32_t build) {
    auto* c = new (std::nothrow) qxmp_client;
    if (c == nullptr) return nullptr;
    qxclient::ClientOptions options;
    options.clientName = Text(client_name);
    options.version[0] = major;
    options.version[1] = minor;
    options.version[2] = patch;
    options.version[3] = build;
    // The client gets the address of the flag inside the handle, so an interrupt only has to write
    // that flag.
    options.stop = &c->stop;
    c->client.reset(new (std::nothrow) qxclient::Client(options));
    // Without this a handle could exist with no client, which the other functions would
    // dereference.
    if (!c->client) {
        delete c;
        return nullptr;
    }
    return c;
}

void qxmp_client_free(qxmp_client* client) {
    delete client;
}

qxmp_status qxmp_client_connect(qxmp_client* c, const char* target, int timeout_ms) {
    if (c == nullptr) return QXMP_BAD_ARGUMENT;
    qxclient::Target parsed;
    // Parsing first tells a malformed text (bad argument, reason in c->error) from a failed
    // connection; the parsed value is not used further, as ConnectTo takes the text.
    if (!qxclient::ParseTarget(Text(target), parsed, c->error)) return QXMP_BAD_ARGUMENT;
    if (c->client->ConnectTo(Text(target), timeout_ms)) {
        c->error.clear();
        return QXMP_OK;
    }
    c->error = c->client->Error();
    return QXMP_CONNECT_FAILED;
}

qxmp_status qxmp_client_handshake(qxmp_client* c, int timeout_ms) {
    if (c == nullptr) return QXMP_BAD_ARGUMENT;
    return Finish(c, c->client->Handshake(timeout_ms));
}

const char* qxmp_client_server_name(const qxmp_client* c) {
    return c == nullptr ? "" : c->client->ServerName().c_str();
}

const char* qxmp_client_server_version(const qxmp_client* c) {
    return c == nullptr ? "" : c->client->ServerVersion().c_str();
}

qxmp_status qxmp_client_request_networks(qxmp_client* c, int timeout_ms, qxmp_frame* reply) {
    if (c == nullptr) return QXMP_BAD_ARGUMENT;
    std::shared_ptr<MirrorResponseMessage> r;
    const auto s = c->client->RequestNetworks(timeout_ms, r);
    // On failure reply is left unwritten, and the earlier list and frame stay in place.
    if (s == qxclient::Status::kOk) {
        c->networks = r;
        c->frame = r;
        Fill(r, reply);
    }
    return Finish(c, s);
}

size_t qxmp_client_network_count(const qxmp_client* c) {
    return c == nullptr || !c->networks ? 0 : c->networks->networks.size();
}

qxmp_status qxmp_client_network(const qxmp_client* c, size_t index, qxmp_network* network) {
    // A null client or a list not yet received counts as 0 networks, so the index test covers
    // both; with 2 networks, indexes 0 and 1 pass and 2 fails.
    if (network == nullptr || index >= qxmp_client_network_count(c)) return QXMP_BAD_ARGUMENT;
    const JMNetworkItem& item = c->networks->networks[index];
    network->type = item.type;
    network->ip = item.ip.c_str();
    network->name = item.name.c_str();
    return QXMP_OK;
}

qxmp_status qxmp_client_send(qxmp_client* c, int32_t type, int32_t echo_id, const char* echo_text,
                             const char* session_text, int32_t session_value) {
    if (c == nullptr) return QXMP_BAD_ARGUMENT;
    auto m = qxclient::Client::NewMessage(type, echo_id, Text(echo_text));
    // For a message of another class the two session arguments are ignored.
    if (auto* s = dynamic_cast<JMSessionMessage*>(m.get())) {
        s->sessionText = Text(session_text);
        s->sessionValue = session_value;
    }
    return Finish(c, c->client->Send(m));
}

qxmp_status qxmp_client_wait_frame(qxmp_client* c, int32_t type, int timeout_ms,
                                   qxmp_frame* frame) {
    if (c == nullptr) return QXMP_BAD_ARGUMENT;
    std::shared_ptr<JMMessageHeader> m;
    const auto s = type == QXMP_ANY_TYPE ? c->client->Receive(timeout_ms, m)
                                         : c->client->WaitFor(type, timeout_ms, m);
    if (s == qxclient::Status::kOk) {
        // Lets go of the previous frame, whose texts the caller must no longer use.
        c->frame = m;
        Fill(m, frame);
    }
    return Finish(c, s);
}

void qxmp_client_interrupt(qxmp_client* c) {
    if (c != nullptr) c->stop = 1;
}

const char* qxmp_client_error(const qxmp_client* c) {
    return c == nullptr ? "no client" : c->error.c_str();
}

const char* qxmp_status_text(qxmp_status status) {
    switch (status) {
        case QXMP_OK:
            return "ok";
        case QXMP_TIMEOUT:
            return "timed out";
        case QXMP_CLOSED:
            return "the host closed the connection";
        case QXMP_BROKEN:
            return "the host sent bytes that are not frames";
        case QXMP_INTERRUPTED:
            return "interrupted";
        case QXMP_TOO_LARGE:
            return "the message does not fit in one frame";
        case QXMP_CONNECT_FAILED:
            return "cannot connect";
        case QXMP_BAD_ARGUMENT:
            return "bad argument";
    }
    return "unknown status";
}

qxmp_status qxmp_discover(int timeout_ms, qxmp_host_callback found, void* context, char* error,
                          size_t error_size) {
    std::vector<qxclient::FoundHost> hosts;
    std::vector<std::string> notes;
    std::string why;
    if (!qxclient::Discover(timeout_ms, nullptr, hosts, notes, why)) {
        // A size of 0 would make error_size - 1 wrap around to a huge limit.
        if (error != nullptr && error_size > 0) {
            std::strncpy(error, why.c_str(), error_size - 1);
            // strncpy adds no terminator when the text fills its limit: with error_size 8 it
            // copies up to 7 characters, and error[7] ends them.
            error[error_size - 1] = '\0';
        }
        return QXMP_CONNECT_FAILED;
    }
    for (const auto& h : hosts) {
        // The texts point into hosts, which dies with this call, so the callback must copy what it
        // keeps. The calls come on the caller's thread after the search has ended.
        const qxmp_host host{h.name.c_str(), h.address.c_str(), h.port, h.interface.c_str()};
        if (found != nullptr) found(&host, context);
    }
    return QXMP_OK;
}

}  // extern "C"
