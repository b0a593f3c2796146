// The metrics endpoint where the build has no HTTP server library (Windows).
#include "host/Metrics.h"

namespace qxhost {

std::unique_ptr<MetricsServer> MetricsServer::Start(const std::string&, int,
                                                    std::function<std::string()>,
                                                    std::string& error) {
    error = "this build has no metrics endpoint";
    return nullptr;
}

MetricsServer::~MetricsServer() = default;

}  // namespace qxhost
