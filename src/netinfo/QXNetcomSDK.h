// QXNetcomSDK keeps the picture of the networks the display is on: the host's adapters,
// enumerated every 1500 ms on a worker thread, with the display board's network merged in
// when MCU use is on. One per session; a host may hold one of its own for its whole life,
// so that the board's picture is there before the first session asks for it.
// Threads: construct and destroy on any one thread (not the worker); GetNetworkInfos from
// any thread at any time after construction.
#pragma once

#include <list>
#include <memory>
#include <string>

#include "netinfo/NetworkInfo.h"
#include "session/QXExport.h"

class QX_EXPORT QXNetcomSDK {
public:
    explicit QXNetcomSDK(bool useMcu);
    ~QXNetcomSDK();
    QXNetcomSDK(const QXNetcomSDK&) = delete;
    QXNetcomSDK& operator=(const QXNetcomSDK&) = delete;

    // The stored picture: wired records, then wireless ones.
    std::list<NetworkInfo> GetNetworkInfos();
    // The same picture without a copy: shared and never changed; a new picture is a new
    // list. Never null.
    std::shared_ptr<const std::list<NetworkInfo>> Snapshot();

    // Why the worker could not start (the system refused its thread); empty when it runs.
    // An SDK that did not start keeps its first picture. Without its wake-up event the
    // worker still runs, pausing in short sleeps.
    std::string StartFailure() const;

    class QX_HIDDEN Impl;

private:
    std::unique_ptr<Impl> impl;
};
