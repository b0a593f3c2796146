// The request kinds of the MCU link, each described once: its code, the reporter type its
// answer and its timeout go to, the report sub-command, the handler's slot, the reporter
// field that the loop's owner fills, what a timeout reports and logs, and its names in the
// log and the link's statistics. The message loop, the handler and the wrapper read these
// rows instead of switching on the code; McuRequests lists them in code order.
#pragma once

#include <atomic>
#include <cstdint>

#include "mcu/McuHandler.h"
#include "mcu/McuReport.h"

// Request codes (the loop's request message is 1026 + code).
constexpr int kMcuCheckBoard = 0;
constexpr int kMcuRequestIp = 1;
constexpr int kMcuRequestSsid = 2;
constexpr int kMcuRequestMac = 3;
constexpr int kMcuRequestNetworkType = 10;
constexpr int kMcuRequestNetworkState = 11;

// The reporter of each request code that the loop's owner (the wrapper) posts. A request
// message carries its reporter's address in WPARAM; any process of the desktop can post to
// the loop thread, so the loop calls only the reporter given here for the message's code
// and ignores a message that carries any other address.
struct McuReporters {
    McuBoolCB checkBoard = nullptr;  // code 0
    McuTextCB ip = nullptr;          // code 1
    McuTextCB ssid = nullptr;        // code 2
    McuListCB mac = nullptr;         // code 3
    McuCodeCB netType = nullptr;     // code 10
    McuCodeCB netState = nullptr;    // code 11
};

// One row. Besides the members below, each row's ReportTimeout calls a reporter with the
// values that stand for "no answer".
template <int Code, class Callback_, std::uint8_t SubCommand>
struct McuRequestKind {
    static constexpr int code = Code;
    using Callback = Callback_;
    static constexpr std::uint8_t subCommand = SubCommand;
    // The answer carries the request's sub-command plus one.
    static constexpr std::uint8_t answer = SubCommand + 1;
};

struct McuCheckBoardRequest : McuRequestKind<kMcuCheckBoard, McuBoolCB, mcu::kSubBoardName> {
    static constexpr auto handlerSlot = &McuHandlerState::checkBoardSlot;
    static constexpr auto reporter = &McuReporters::checkBoard;
    static constexpr const char* requestName = "McuCheckBoard";
    static constexpr const char* statName = "check_board";
    static constexpr const char* timeoutLog = "Check board timeout";
    static constexpr bool keepsCallback = false;  // after its report
    static constexpr bool clearedAtShutdown = true;
    static void ReportTimeout(Callback report) { report(false); }
};

struct McuIpRequest : McuRequestKind<kMcuRequestIp, McuTextCB, mcu::kSubIp> {
    static constexpr auto handlerSlot = &McuHandlerState::ipSlot;
    static constexpr auto reporter = &McuReporters::ip;
    static constexpr const char* requestName = "McuRequestIp";
    static constexpr const char* statName = "ip";
    static constexpr const char* timeoutLog = nullptr;
    // The board may report a new address at any time.
    static constexpr bool keepsCallback = true;
    static constexpr bool clearedAtShutdown = true;
    static void ReportTimeout(Callback report) { report(nullptr, 0); }
};

struct McuSsidRequest : McuRequestKind<kMcuRequestSsid, McuTextCB, mcu::kSubSsid> {
    static constexpr auto handlerSlot = &McuHandlerState::ssidSlot;
    static constexpr auto reporter = &McuReporters::ssid;
    static constexpr const char* requestName = "McuRequestSsid";
    static constexpr const char* statName = "ssid";
    static constexpr const char* timeoutLog = "Request ssid timeout";
    static constexpr bool keepsCallback = false;
    static constexpr bool clearedAtShutdown = false;
    static void ReportTimeout(Callback report) { report(nullptr, 0); }
};

struct McuMacRequest : McuRequestKind<kMcuRequestMac, McuListCB, mcu::kSubMacList> {
    static constexpr auto handlerSlot = &McuHandlerState::macSlot;
    static constexpr auto reporter = &McuReporters::mac;
    static constexpr const char* requestName = "McuRequestMac";
    static constexpr const char* statName = "mac";
    static constexpr const char* timeoutLog = nullptr;
    static constexpr bool keepsCallback = false;
    static constexpr bool clearedAtShutdown = true;
    static void ReportTimeout(Callback report) { report(nullptr, 0, ';'); }
};

struct McuNetTypeRequest : McuRequestKind<kMcuRequestNetworkType, McuCodeCB, mcu::kSubNetType> {
    static constexpr auto handlerSlot = &McuHandlerState::netTypeSlot;
    static constexpr auto reporter = &McuReporters::netType;
    static constexpr const char* requestName = "McuRequestNetworkType";
    static constexpr const char* statName = "network_type";
    static constexpr const char* timeoutLog = nullptr;
    static constexpr bool keepsCallback = false;
    static constexpr bool clearedAtShutdown = false;
    static void ReportTimeout(Callback report) { report(-1); }
};

struct McuNetStateRequest : McuRequestKind<kMcuRequestNetworkState, McuCodeCB, mcu::kSubNetState> {
    static constexpr auto handlerSlot = &McuHandlerState::netStateSlot;
    static constexpr auto reporter = &McuReporters::netState;
    static constexpr const char* requestName = "McuRequestNetworkState";
    static constexpr const char* statName = "network_state";
    static constexpr const char* timeoutLog = nullptr;
    static constexpr bool keepsCallback = false;
    static constexpr bool clearedAtShutdown = false;
    static void ReportTimeout(Callback report) { report(-1); }
};

// A callback slot per kind, for an owner that keeps one (the wrapper).
template <class Kind>
struct McuSlot {
    std::atomic<typename Kind::Callback> callback{nullptr};
};

template <class... Kinds>
struct McuRequestList {
    // Calls f(Kind{}) for every row, in code order.
    template <class F>
    static void ForEach(F&& f) {
        (f(Kinds{}), ...);
    }
    // Calls f(Kind{}) for the row of `code`; false when no row has that code.
    template <class F>
    static bool With(int code, F&& f) {
        return ((Kinds::code == code ? (f(Kinds{}), true) : false) || ...);
    }
    struct Slots : McuSlot<Kinds>... {};
};

using McuRequests = McuRequestList<McuCheckBoardRequest, McuIpRequest, McuSsidRequest,
                                   McuMacRequest, McuNetTypeRequest, McuNetStateRequest>;

// The slot of `Kind` among an owner's slots.
template <class Kind>
std::atomic<typename Kind::Callback>& SlotOf(McuRequests::Slots& slots) {
    return static_cast<McuSlot<Kind>&>(slots).callback;
}
