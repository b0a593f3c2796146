// The process-wide hub of the MCU link. Its state holds the Mcu receiver (and with it the
// MCU manager), the lock and use count under which the link is started and shut down, and
// one reporter slot per request kind. Every message that the receiver decodes is
// interpreted here; each answer goes to the reporter that the message loop stored in the
// slot of its kind.
//
// Threads:
// - HandleMcuMessage, HandleMcuNetInfo, ParseMacList and Mcu::OnData run on the MCU
//   manager's read thread, one message at a time; the MAC collection is touched only there.
// - The slots are written by the message-loop thread and read on the read thread (atomics).
// - `lock` is taken by the start-up thread and the wrapper's shutdown, never by the read
//   thread. Lock order: `lock`, then the manager's locks.
// - Instance() is safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "mcu/McuManager.h"
#include "platform/Mutex.h"

// Reporter slot types: plain functions without a context argument.
typedef void (*McuBoolCB)(bool isModel);
// `text` holds `length` bytes and is read by length; null with length 0 on timeout.
typedef void (*McuTextCB)(const char* text, int length);
// Items joined by `delimiter`.
typedef void (*McuListCB)(const char* text, int length, char delimiter);
typedef void (*McuCodeCB)(int code);

// The MCU manager joined to the handler: decoded reports go to onMessage.
class Mcu : public McuManager {
public:
    using MessageCallback = std::function<void(unsigned char command, unsigned char subCommand,
                                               const std::string& payload)>;

    // Installs OnData as the manager's data callback.
    Mcu();

    // Decodes one report (64 bytes; null reads as zeros) and hands it to onMessage. The read
    // thread's last call (length 0, a zeroed buffer) decodes as command 0.
    void OnData(const char* bytes, int length);

    // Only while no read thread runs (the start-up thread sets it before starting).
    void SetOnMessage(MessageCallback callback) { onMessage = std::move(callback); }

private:
    MessageCallback onMessage;  // empty until the start-up thread sets it
};

struct McuHandlerState {
    QX::Mutex lock;                                  // held while the link is started or shut down
    std::uint32_t useCount QX_GUARDED_BY(lock) = 0;  // start-ups not yet shut down
    Mcu mcu;
    std::atomic<McuBoolCB> checkBoardSlot{nullptr};
    std::atomic<McuCodeCB> netTypeSlot{nullptr};
    std::atomic<McuCodeCB> netStateSlot{nullptr};
    std::atomic<McuTextCB> ipSlot{nullptr};
    std::atomic<McuTextCB> ssidSlot{nullptr};
    std::atomic<McuListCB> macSlot{nullptr};
    // Told when the read thread ends by itself (a failed read while no stop was asked for).
    std::atomic<void (*)()> linkLostSlot{nullptr};
};

class McuHandler {
public:
    // The board model that the board-name answer is compared with.
    static constexpr const char* kBoardModel = "ZLKM638_1G_320";
    // A list longer than this never came from a board; its records are dropped.
    static constexpr int kMaxMacRecords = 256;

    // The handler, created on first use; it lives until the process ends.
    static McuHandler* Instance();

    McuHandlerState& State() { return *state; }
    // The McuType of a device path (the MCU manager's classification).
    std::uint8_t GetMcuTypeByPath(const std::string& path) const {
        return state->mcu.GetMcuTypeByPath(path);
    }

    void HandleMcuMessage(unsigned char command, unsigned char subCommand,
                          const std::string& payload);
    void HandleMcuNetInfo(unsigned char subCommand, const std::string& payload);

    // Adds one report's MAC records to the process-wide list; true when the list is
    // complete (the list is then in MacList() until the caller empties it).
    static bool ParseMacList(const std::string& payload);
    static const std::string& MacList();
    // Starts the collection afresh (an empty list, no records seen). Read thread, or while
    // none runs.
    static void ResetMacList();
    // Any thread: records collected so far belong to a board or a request that is gone (a
    // removal, a new chain); the read thread drops them before it takes the next MAC report.
    static void DiscardMacList();

private:
    McuHandler();
    void HandleMcuWolInfo(const std::string& payload);
    void HandleMcuWolMacInfo(const std::string& payload);

    std::unique_ptr<McuHandlerState> state;  // owned; never replaced
};
