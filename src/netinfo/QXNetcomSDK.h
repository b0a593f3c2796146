// QXNetcomSDK keeps the picture of the networks the display is on: the host's adapters,
// enumerated every 1500 ms on a worker thread, with the display board's network merged in
// when MCU use is on. One per session; a host may hold one of its own for its whole life,
// so that the board's picture is there before the first session asks for it.
// Threads: construct and destroy on any one thread (not the worker); GetNetworkInfos from
// any thread at any time after construction.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "netinfo/NetworkInfo.h"
#include "session/QXExport.h"

// The display board's link as a host's monitoring shows it (qxmp-host: its systemd status
// line and its metrics). A plain value.
struct QXBoardLinkStatus {
    enum class State {
        NoBoard,   // no MCU device attached
        Starting,  // the link is being started
        Up,        // the link runs
        Down,      // the MCU is attached (or was, for a lost link) but the link is not up
    };
    State state = State::NoBoard;
    std::string address;             // the board's IP address as last reported; empty: none
    long long lastAnswerAgeMs = -1;  // since the board last answered; -1 when it never has
    // The netcom service's thread answered within the wait; when it did not, whether a
    // service runs at all (none may between a session's end and the next refresh, which makes
    // one anew): only a running service that does not answer is stuck.
    bool serviceAnswers = false;
    bool serviceRuns = false;
    // Requests to the MCU that timed out since the process started, by request.
    std::vector<std::pair<std::string, std::uint64_t>> timeouts;
};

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

    // The board link of this process, also without an SDK. Asks the netcom service's thread
    // to answer and waits up to `answerWithinMs` for it (0: asks nothing, and serviceAnswers
    // and serviceRuns stay false). Any thread.
    static QXBoardLinkStatus BoardLink(unsigned answerWithinMs);

    class QX_HIDDEN Impl;

private:
    std::unique_ptr<Impl> impl;
};
