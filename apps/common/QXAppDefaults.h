// Settings shared by qxmp-host and qxmp-client.
#pragma once

#include "QXMediaPlayServiceVersion.h"

namespace qxapp {

// The TCP port the host listens on and the client connects to unless told otherwise.
constexpr int kDefaultPort = 18851;

// The programs' version (--version, the handshake text, the announcement): the project's.
constexpr const char* kVersion = QXMPS_VERSION;

}  // namespace qxapp
