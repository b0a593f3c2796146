// SetupAPI, HidD and file calls over the simulated HID system.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "hid_test_util.h"
#include "platform/KernelObject.h"

using platform::sim::HidResponder;
using platform::sim::Report;
using platform::sim::ReportSink;
using platform::sim::SimHid;
using platform::sim::SimHidFaults;
using platform::sim::SimHidFunction;
using platform::sim::SimHidInterface;

namespace {

// Answers every written report with the report whose byte 1 is inverted.
class Echo : public HidResponder {
public:
    void OnWrite(const std::string&, const Report& report, ReportSink& sink) override {
        Report answer = report;
        answer[1] = static_cast<std::uint8_t>(~answer[1]);
        ++calls;
        sink.Send(answer);
    }
    std::atomic<int> calls{0};
};

const char* const kPath =
    "\\\\?\\hid#vid_3b9e&pid_0f15&mi_00#7&1a2b3c4d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";

SimHidInterface Interface(std::shared_ptr<HidResponder> responder = nullptr) {
    SimHidInterface interface;
    interface.path = kPath;
    interface.vendorId = 0x3B9E;
    interface.productId = 0x0F15;
    interface.versionNumber = 0x0210;
    interface.responder = std::move(responder);
    return interface;
}

Report Request(std::uint8_t tag) {
    Report report(64, 0);
    report[0] = 0xFB;
    report[1] = tag;
    report[63] = 0x5A;
    return report;
}

struct ReadResult {
    BOOL ok = FALSE;
    DWORD count = 0;
    DWORD error = 0;
    std::uint8_t bytes[64] = {};
};

ReadResult Read(HANDLE handle) {
    ReadResult result;
    result.count = 999;
    result.ok = ReadFile(handle, result.bytes, 64, &result.count, nullptr);
    result.error = result.ok ? 0 : GetLastError();
    return result;
}

BOOL Write(HANDLE handle, const Report& report, DWORD* error = nullptr) {
    DWORD written = 999;
    BOOL ok =
        WriteFile(handle, report.data(), static_cast<DWORD>(report.size()), &written, nullptr);
    if (error) *error = ok ? 0 : GetLastError();
    EXPECT_EQ(written, ok ? report.size() : 0u);
    return ok;
}

// Starts a read on its own thread; Cancel-style tests wait until it is in progress.
class BackgroundRead {
public:
    explicit BackgroundRead(HANDLE handle)
        : thread_([this, handle] {
              result_ = Read(handle);
              done_ = true;
          }) {}
    ~BackgroundRead() {
        if (thread_.joinable()) thread_.join();
    }
    bool Done() const { return done_; }
    const ReadResult& Join() {
        thread_.join();
        return result_;
    }

private:
    ReadResult result_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// CancelIoEx succeeds only while a read is in progress, so repeating it until it does
// both waits for the reader to block and cancels it.
bool CancelWhenBlocked(HANDLE handle) {
    return hidtest::WaitFor([&] { return CancelIoEx(handle, nullptr) == TRUE; });
}

using HidApi = hidtest::SimHidTest;

}  // namespace

TEST_F(HidApi, SetupDiWalkListsPresentInterfacesInPlugOrder) {
    EXPECT_TRUE(hidtest::WalkPaths().empty());
    auto composite =
        SimHid::PlugComposite(0x3B9E, 0x0F15, "5e6f7a8b", {{0, 0, nullptr}, {1, 0, nullptr}});
    ASSERT_TRUE(SimHid::Plug(Interface()));
    EXPECT_FALSE(SimHid::Plug(Interface())) << "a path is present once";
    ASSERT_EQ(composite.size(), 2u);
    EXPECT_EQ(composite[0],
              "\\\\?\\hid#vid_3b9e&pid_0f15&mi_00#7&5e6f7a8b&0&0000#"
              "{4d1e55b2-f16f-11cf-88cb-001111000030}");
    EXPECT_EQ(composite[1],
              "\\\\?\\hid#vid_3b9e&pid_0f15&mi_01#7&5e6f7a8b&0&0000#"
              "{4d1e55b2-f16f-11cf-88cb-001111000030}");
    EXPECT_EQ(hidtest::WalkPaths(), (std::vector<std::string>{composite[0], composite[1], kPath}));

    // A list is a snapshot: an interface unplugged after it was taken is still listed by it.
    GUID guid;
    HidD_GetHidGuid(&guid);
    EXPECT_EQ(guid, GUID_DEVINTERFACE_HID);
    HDEVINFO list =
        SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(list, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SimHid::Unplug(composite[0]));
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    EXPECT_TRUE(SetupDiEnumDeviceInterfaces(list, nullptr, &guid, 2, &data));
    EXPECT_EQ(data.InterfaceClassGuid, GUID_DEVINTERFACE_HID);
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(list, nullptr, &guid, 3, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(list));
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(list, nullptr, &guid, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    EXPECT_EQ(hidtest::WalkPaths(), (std::vector<std::string>{composite[1], kPath}));
}

TEST_F(HidApi, InterfaceDetailSizeQueryProtocol) {
    ASSERT_TRUE(SimHid::Plug(Interface()));
    const std::size_t before = platform::LiveHandleCount();
    GUID guid = GUID_DEVINTERFACE_HID;
    HDEVINFO list = SetupDiGetClassDevsA(&guid, nullptr, nullptr, 0x12);
    ASSERT_NE(list, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data{};
    // Only the record's own size, as on 64-bit Windows: the 32-bit layout's 28 is refused.
    for (DWORD cbSize : {DWORD{27}, DWORD{28}, static_cast<DWORD>(sizeof data + 4)}) {
        SCOPED_TRACE(cbSize);
        data.cbSize = cbSize;
        SetLastError(0);
        EXPECT_FALSE(SetupDiEnumDeviceInterfaces(list, nullptr, &guid, 0, &data));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    }
    data.cbSize = sizeof data;
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(list, nullptr, &guid, 0, &data));

    // Size query: null buffer.
    DWORD size = 0;
    SetLastError(0);
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(list, &data, nullptr, 0, &size, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    const DWORD expected = static_cast<DWORD>(4 + std::strlen(kPath) + 1);
    EXPECT_EQ(size, expected);

    std::vector<std::uint8_t> buffer(size + 8, 0xEE);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
    // One byte short: still refused, size reported again.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    size = 0;
    EXPECT_FALSE(
        SetupDiGetDeviceInterfaceDetailA(list, &data, detail, expected - 1, &size, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, expected);
    // Only the record's own size is accepted (the 32-bit layout's 5 is not).
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailA(list, &data, detail, expected, nullptr, nullptr));
    EXPECT_STREQ(detail->DevicePath, kPath);
    EXPECT_EQ(buffer[expected], 0xEE) << "nothing written past the size needed";
    for (DWORD cbSize : {DWORD{5}, DWORD{6}}) {
        SCOPED_TRACE(cbSize);
        detail->cbSize = cbSize;
        SetLastError(0);
        EXPECT_FALSE(
            SetupDiGetDeviceInterfaceDetailA(list, &data, detail, expected, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    }
    // Interface data that no enumeration filled names no interface.
    SP_DEVICE_INTERFACE_DATA blank{};
    blank.cbSize = sizeof blank;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(list, &blank, nullptr, 0, &size, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(list));
    EXPECT_EQ(platform::LiveHandleCount(), before) << "the list's handle is gone";
    EXPECT_EQ(SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(HidApi, QueryOpenReadsAttributesButMovesNoReports) {
    ASSERT_TRUE(SimHid::Plug(Interface()));
    const std::size_t before = platform::LiveHandleCount();
    HANDLE query = hidtest::Open(kPath, 0);
    ASSERT_NE(query, INVALID_HANDLE_VALUE);
    EXPECT_EQ(SimHid::OpenCount(kPath), 1u);
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof attributes;
    ASSERT_TRUE(HidD_GetAttributes(query, &attributes));
    EXPECT_EQ(attributes.VendorID, 0x3B9E);
    EXPECT_EQ(attributes.ProductID, 0x0F15);
    EXPECT_EQ(attributes.VersionNumber, 0x0210);

    ReadResult read = Read(query);
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.error, ERROR_ACCESS_DENIED);
    EXPECT_EQ(read.count, 0u);
    DWORD error = 0;
    EXPECT_FALSE(Write(query, Request(1), &error));
    EXPECT_EQ(error, ERROR_ACCESS_DENIED);
    EXPECT_TRUE(SimHid::WrittenReports(kPath).empty());

    EXPECT_TRUE(CloseHandle(query));
    EXPECT_EQ(SimHid::OpenCount(kPath), 0u);
    EXPECT_EQ(platform::LiveHandleCount(), before);
    EXPECT_FALSE(HidD_GetAttributes(query, &attributes));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    EXPECT_EQ(hidtest::Open("\\\\?\\hid#vid_0000&pid_0000#x#{y}", 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(
        CreateFileA(kPath, GENERIC_READ, 3, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr),
        INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST_F(HidApi, WrittenReportReachesResponderAndItsAnswerIsRead) {
    auto echo = std::make_shared<Echo>();
    ASSERT_TRUE(SimHid::Plug(Interface(echo)));
    HANDLE reader = hidtest::Open(kPath, GENERIC_READ);
    HANDLE writer = hidtest::Open(kPath, GENERIC_WRITE);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);

    ASSERT_TRUE(Write(writer, Request(0x34)));
    ReadResult read = Read(reader);
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(read.count, 64u);
    EXPECT_EQ(read.bytes[0], 0xFB);
    EXPECT_EQ(read.bytes[1], 0xCB);
    EXPECT_EQ(read.bytes[63], 0x5A);
    EXPECT_EQ(SimHid::WrittenReports(kPath), std::vector<Report>{Request(0x34)});

    // The write handle has no input queue, and sizes other than one report are refused.
    EXPECT_FALSE(Read(writer).ok);
    Report shortReport(63, 0xFB);
    DWORD error = 0;
    EXPECT_FALSE(Write(writer, shortReport, &error));
    EXPECT_EQ(error, ERROR_INVALID_USER_BUFFER);
    std::uint8_t small[32];
    DWORD count = 7;
    EXPECT_FALSE(ReadFile(reader, small, sizeof small, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(echo->calls.load(), 1);

    CloseHandle(reader);
    CloseHandle(writer);
}

// The record of written reports keeps the latest: at its limit the oldest half goes.
TEST_F(HidApi, WrittenRecordKeepsTheLatestWithinItsLimit) {
    SimHid::SetWrittenRecordLimit(4);
    ASSERT_TRUE(SimHid::Plug(Interface()));
    HANDLE writer = hidtest::Open(kPath, GENERIC_WRITE);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    for (std::uint8_t i = 1; i <= 6; ++i) ASSERT_TRUE(Write(writer, Request(i)));
    // 4 fill it, the 5th drops the oldest 2: 3, 4, 5, 6 are left.
    EXPECT_EQ(SimHid::WrittenReports(kPath),
              (std::vector<Report>{Request(3), Request(4), Request(5), Request(6)}));
    SimHid::SetWrittenRecordLimit(2);
    EXPECT_EQ(SimHid::WrittenReports(kPath), (std::vector<Report>{Request(5), Request(6)}));
    SimHid::SetWrittenRecordLimit(SimHid::kWrittenRecordLimit);
    CloseHandle(writer);
}

TEST_F(HidApi, EachReadingHandleGetsItsOwnCopyAndShortReportsKeepTheirLength) {
    ASSERT_TRUE(SimHid::Plug(Interface()));
    HANDLE first = hidtest::Open(kPath, GENERIC_READ);
    HANDLE second = hidtest::Open(kPath, GENERIC_READ | GENERIC_WRITE);
    ASSERT_TRUE(SimHid::SendInputReport(kPath, Report(63, 0xFB)));
    ASSERT_TRUE(SimHid::SendInputReport(kPath, Report(80, 0xFC)));  // cut to one report
    for (HANDLE handle : {first, second}) {
        ReadResult a = Read(handle);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.count, 63u);
        ReadResult b = Read(handle);
        ASSERT_TRUE(b.ok);
        EXPECT_EQ(b.count, 64u);
        EXPECT_EQ(b.bytes[0], 0xFC);
    }
    EXPECT_FALSE(SimHid::SendInputReport("\\\\?\\hid#none", Report(64, 0)));
    CloseHandle(first);
    CloseHandle(second);
}

TEST_F(HidApi, InputQueueDropsTheOldestBeyondItsLimit) {
    ASSERT_TRUE(SimHid::Plug(Interface()));
    HANDLE reader = hidtest::Open(kPath, GENERIC_READ);
    const int sent = static_cast<int>(SimHid::kInputQueueLimit) + 8;
    for (int i = 0; i < sent; ++i)
        SimHid::SendInputReport(kPath, Request(static_cast<std::uint8_t>(i)));
    for (int i = 8; i < sent; ++i) {
        ReadResult read = Read(reader);
        ASSERT_TRUE(read.ok);
        EXPECT_EQ(read.bytes[1], i);
    }
    CloseHandle(reader);
}

TEST_F(HidApi, CancelIoExEndsABlockedReadOnlyOnItsHandle) {
    ASSERT_TRUE(SimHid::Plug(Interface()));
    HANDLE reader = hidtest::Open(kPath, GENERIC_READ);
    HANDLE other = hidtest::Open(kPath, GENERIC_READ);

    // Nothing in progress: FALSE with ERROR_NOT_FOUND, and later reads are not affected.
    EXPECT_FALSE(CancelIoEx(reader, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);

    BackgroundRead cancelled(reader);
    BackgroundRead untouched(other);
    ASSERT_TRUE(CancelWhenBlocked(reader));
    const ReadResult& result = cancelled.Join();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, ERROR_OPERATION_ABORTED);
    EXPECT_EQ(result.count, 0u);
    EXPECT_FALSE(untouched.Done());

    SimHid::SendInputReport(kPath, Request(7));
    const ReadResult& other_result = untouched.Join();
    EXPECT_TRUE(other_result.ok);
    // The cancelled handle still works for the next read: the report is in its queue too.
    ReadResult next = Read(reader);
    EXPECT_TRUE(next.ok);
    EXPECT_EQ(next.bytes[1], 7);

    CloseHandle(reader);
    CloseHandle(other);
    EXPECT_FALSE(CancelIoEx(reader, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(HidApi, CloseHandleEndsABlockedRead) {
    ASSERT_TRUE(SimHid::Plug(Interface()));
    HANDLE reader = hidtest::Open(kPath, GENERIC_READ);
    BackgroundRead read(reader);
    ASSERT_TRUE(hidtest::WaitFor([] { return SimHid::BlockedReads(kPath) == 1; }));
    EXPECT_TRUE(CloseHandle(reader));
    const ReadResult& result = read.Join();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, ERROR_OPERATION_ABORTED);
    EXPECT_EQ(SimHid::BlockedReads(kPath), 0u);
    EXPECT_EQ(Read(reader).error, ERROR_INVALID_HANDLE);
    EXPECT_EQ(SimHid::OpenCount(kPath), 0u);
}

TEST_F(HidApi, UnplugDuringABlockedReadFailsItAsDeviceNotConnected) {
    auto echo = std::make_shared<Echo>();
    ASSERT_TRUE(SimHid::Plug(Interface(echo)));
    HANDLE reader = hidtest::Open(kPath, GENERIC_READ);
    HANDLE writer = hidtest::Open(kPath, GENERIC_WRITE);
    BackgroundRead read(reader);
    ASSERT_TRUE(hidtest::WaitFor([] { return SimHid::BlockedReads(kPath) == 1; }));
    ASSERT_TRUE(SimHid::Unplug(kPath));
    const ReadResult& result = read.Join();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(Read(reader).error, ERROR_DEVICE_NOT_CONNECTED);
    DWORD error = 0;
    EXPECT_FALSE(Write(writer, Request(1), &error));
    EXPECT_EQ(error, ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(hidtest::Open(kPath, GENERIC_READ), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    CloseHandle(reader);
    CloseHandle(writer);

    // Plugged again, the same path opens and answers.
    ASSERT_TRUE(SimHid::Plug(Interface(echo)));
    reader = hidtest::Open(kPath, GENERIC_READ);
    writer = hidtest::Open(kPath, GENERIC_WRITE);
    ASSERT_TRUE(Write(writer, Request(2)));
    EXPECT_TRUE(Read(reader).ok);
    CloseHandle(reader);
    CloseHandle(writer);
}

TEST_F(HidApi, OpenFaultsFollowTheAccessMode) {
    struct Case {
        const char* name;
        SimHidFaults faults;
        bool query, read, write;
    };
    SimHidFaults query, read, write;
    query.failOpenQuery = true;
    read.failOpenRead = true;
    read.openError = ERROR_GEN_FAILURE;
    write.failOpenWrite = true;
    const Case cases[] = {
        {"query fails", query, false, true, true},
        {"read fails", read, true, false, true},
        {"write fails", write, true, true, false},
    };
    ASSERT_TRUE(SimHid::Plug(Interface()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(SimHid::SetFaults(kPath, c.faults));
        const std::pair<DWORD, bool> modes[] = {
            {0, c.query}, {GENERIC_READ, c.read}, {GENERIC_WRITE, c.write}};
        for (const auto& mode : modes) {
            HANDLE handle = hidtest::Open(kPath, mode.first);
            EXPECT_EQ(handle != INVALID_HANDLE_VALUE, mode.second) << mode.first;
            if (handle != INVALID_HANDLE_VALUE)
                CloseHandle(handle);
            else
                EXPECT_EQ(GetLastError(), c.faults.openError);
        }
    }
    EXPECT_EQ(SimHid::OpenCount(kPath), 0u);
    EXPECT_FALSE(SimHid::SetFaults("\\\\?\\hid#none", SimHidFaults{}));
}

TEST_F(HidApi, AttributeWriteAndAnswerFaults) {
    auto echo = std::make_shared<Echo>();
    ASSERT_TRUE(SimHid::Plug(Interface(echo)));
    HANDLE reader = hidtest::Open(kPath, GENERIC_READ);
    HANDLE writer = hidtest::Open(kPath, GENERIC_WRITE);

    SimHidFaults faults;
    faults.failAttributes = true;
    faults.failWrites = true;
    faults.writeError = ERROR_DEVICE_NOT_CONNECTED;
    ASSERT_TRUE(SimHid::SetFaults(kPath, faults));
    HIDD_ATTRIBUTES attributes{};
    EXPECT_FALSE(HidD_GetAttributes(writer, &attributes));
    DWORD error = 0;
    EXPECT_FALSE(Write(writer, Request(1), &error));
    EXPECT_EQ(error, ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(echo->calls.load(), 0);
    EXPECT_TRUE(SimHid::WrittenReports(kPath).empty());

    // No answer: the write is taken and recorded, the responder never hears of it.
    faults = SimHidFaults{};
    faults.noAnswer = true;
    ASSERT_TRUE(SimHid::SetFaults(kPath, faults));
    ASSERT_TRUE(Write(writer, Request(2)));
    EXPECT_EQ(SimHid::WrittenReports(kPath).size(), 1u);
    EXPECT_EQ(echo->calls.load(), 0);
    SimHid::SendInputReport(kPath, Request(9));
    ReadResult read = Read(reader);
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(read.bytes[1], 9) << "the first report read is not an answer";

    CloseHandle(reader);
    CloseHandle(writer);
}

TEST_F(HidApi, ReadFaultFailsReadsAsOnUnplugUntilCleared) {
    ASSERT_TRUE(SimHid::Plug(Interface()));
    HANDLE reader = hidtest::Open(kPath, GENERIC_READ);
    BackgroundRead blocked(reader);
    ASSERT_TRUE(hidtest::WaitFor([] { return SimHid::BlockedReads(kPath) == 1; }));
    SimHidFaults faults;
    faults.failReads = true;
    ASSERT_TRUE(SimHid::SetFaults(kPath, faults));
    EXPECT_EQ(blocked.Join().error, ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(Read(reader).error, ERROR_DEVICE_NOT_CONNECTED);
    HANDLE later = hidtest::Open(kPath, GENERIC_READ);
    EXPECT_EQ(Read(later).error, ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(hidtest::WalkPaths(), std::vector<std::string>{kPath}) << "still listed";

    ASSERT_TRUE(SimHid::SetFaults(kPath, SimHidFaults{}));
    SimHid::SendInputReport(kPath, Request(3));
    EXPECT_TRUE(Read(reader).ok);
    EXPECT_TRUE(Read(later).ok);
    CloseHandle(reader);
    CloseHandle(later);
}

TEST_F(HidApi, DelayedReportsArriveInOrderAndResetDropsThem) {
    ASSERT_TRUE(SimHid::Plug(Interface()));
    HANDLE reader = hidtest::Open(kPath, GENERIC_READ);
    const auto start = std::chrono::steady_clock::now();
    SimHid::SendInputReport(kPath, Request(1), std::chrono::milliseconds(30));
    SimHid::SendInputReport(kPath, Request(2), std::chrono::milliseconds(30));
    ReadResult a = Read(reader);
    ReadResult b = Read(reader);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    EXPECT_EQ(a.bytes[1], 1);
    EXPECT_EQ(b.bytes[1], 2);
    CloseHandle(reader);

    // Reset drops a pending report; a device plugged again under the path never sees it.
    SimHid::SendInputReport(kPath, Request(3), std::chrono::milliseconds(50));
    SimHid::Reset();
    ASSERT_TRUE(SimHid::Plug(Interface()));
    reader = hidtest::Open(kPath, GENERIC_READ);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    SimHid::SendInputReport(kPath, Request(4));
    EXPECT_EQ(Read(reader).bytes[1], 4);
    CloseHandle(reader);
}

TEST_F(HidApi, ConcurrentWritersAndAReaderLoseNothing) {
    auto echo = std::make_shared<Echo>();
    ASSERT_TRUE(SimHid::Plug(Interface(echo)));
    HANDLE reader = hidtest::Open(kPath, GENERIC_READ);
    constexpr int kWriters = 4;
    constexpr int kEach = 6;  // stays below the input queue limit with the reader behind
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([w] {
            HANDLE writer = hidtest::Open(kPath, GENERIC_WRITE);
            for (int i = 0; i < kEach; ++i) Write(writer, Request(static_cast<std::uint8_t>(w)));
            CloseHandle(writer);
        });
    int counts[kWriters] = {};
    for (int i = 0; i < kWriters * kEach; ++i) {
        ReadResult read = Read(reader);
        ASSERT_TRUE(read.ok);
        const int w = static_cast<std::uint8_t>(~read.bytes[1]);
        ASSERT_LT(w, kWriters);
        ++counts[w];
    }
    for (auto& t : writers) t.join();
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(counts[w], kEach);
    EXPECT_EQ(SimHid::WrittenReports(kPath).size(), std::size_t{kWriters * kEach});
    CloseHandle(reader);
}
