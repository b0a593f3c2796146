// Winsock is started for the whole life of the utility library in the process (Windows);
// on Linux there is nothing to start.
#include "utils/PosixSockets.h"

#ifdef _WIN32
namespace {

struct WinsockLife {
    WinsockLife() {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~WinsockLife() { ::WSACleanup(); }
};
const WinsockLife gWinsock;

}  // namespace
#endif
