// The one boundary between the netcom service and the MCU link: free functions over
// process-wide state. McuStartup and McuShutdown start and stop the link (the MCU message
// loop and the start-up thread); each request function turns a request into a thread
// message to the loop; each reporter turns an answer or a timeout into one call of the
// callback that came with the request. Callbacks are plain function pointers; each request
// kind has one slot holding the callback of its request in flight.
//
// States: idle -> (McuStartup) starting -> (McuReportStartup true) up -> (McuShutdown) idle;
// a failed start-up goes back to idle. Requests act only while up.
//
// Threads:
// - McuStartup and McuShutdown: the service thread. Never from a callback of the link (a
//   start-up, answer or timeout callback): they stop and join the link's threads.
// - Request functions: any thread, also from inside a callback (that is how the service
//   chains its requests).
// - McuReportStartup: the start-up thread. Reporters: the read thread (answers) and the
//   loop thread (timeouts). McuReportLinkLost: the read thread. McuSetLinkLostCB: any.
// The wrapper lock is never held while a callback runs, while a thread is joined, or while
// the response handler's or the MCU manager's locks are taken. A start/stop lock, taken
// before it, serialises each start-up's launch with each whole shutdown, so a start-up on
// one service thread waits out a shutdown on another (an earlier service's). A reporter holds the
// report lock of its request kind across its claim and its callback, so an answer and a timeout of
// one kind reach the service in the order they won: report lock, then the service's state
// lock, then the wrapper lock.
#pragma once

#include <cstdint>

#include "mcu/McuHandler.h"
#include "mcu/McuMsgLoop.h"

// Starts the link, or reports at once (cb(true) on the caller's thread) that it is up. Waits
// while a shutdown runs on another thread.
// While a start-up is in flight the call changes nothing and `cb` is not kept. A link whose
// read thread has ended by itself is shut down first and started afresh.
void McuStartup(PfnMcuStartupCB cb);
// Stops the link after the MCU's device has gone. While a start-up is in flight it is
// remembered: that start-up then undoes its success and reports false.
void McuShutdown();
// The start-up thread's result.
void McuReportStartup(bool ok);

// Told (on the read thread, once) when the read thread of an up link ends by itself; the
// service then shuts the link down and starts it again from its own thread.
typedef void (*PfnMcuLinkLostCB)();
void McuSetLinkLostCB(PfnMcuLinkLostCB cb);
// Called by the MCU link when its read thread ended after a failed read.
void McuReportLinkLost();

// Requests; each is dropped (its callback never called) unless the link is up.
void McuCheckBoard(McuBoolCB callback);           // code 0
void McuRequestIp(McuTextCB callback);            // code 1
void McuRequestSsid(McuTextCB callback);          // code 2
void McuRequestMac(McuListCB callback);           // code 3
void McuRequestNetworkType(McuCodeCB callback);   // code 10
void McuRequestNetworkState(McuCodeCB callback);  // code 11

// Reporters, called with an answer (read thread) or the timeout values (loop thread). Of a
// request's answer and its timeout only the first reports; an IP answer that comes after
// its request timed out is taken as one of the board's later reports.
void McuReportCheckBoard(bool isModel);
void McuReportIp(const char* text, int length);
void McuReportSsid(const char* text, int length);
void McuReportMac(const char* text, int length, char delimiter);
void McuReportNetworkType(int code);
void McuReportNetworkState(int code);

// The timeout, in seconds, that every request carries.
constexpr LPARAM kMcuRequestTimeoutSeconds = 5;

// What the host's monitoring reads of the link; any thread. The counts are the process's
// since it started, across every start-up of the link.
struct McuLinkStats {
    enum class State { Idle, Starting, Up, Lost };
    State state = State::Idle;
    bool answered = false;     // the board has answered at least once
    DWORD lastAnswerTick = 0;  // GetTickCount() at its last answer, when it has
    std::uint64_t timeouts[McuMsgLoop::kCodeCount] = {};  // requests that timed out, by code
};
McuLinkStats McuGetLinkStats();
