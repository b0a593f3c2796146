// Settings shared by qxmp-host and qxmp-client.
#pragma once

namespace qxapp {

// The TCP port the host listens on and the client connects to unless told otherwise.
constexpr int kDefaultPort = 18851;

constexpr const char* kVersion = "0.1.0";

}  // namespace qxapp
