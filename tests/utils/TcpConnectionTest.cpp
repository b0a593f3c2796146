// The connection base: received blocks reach TryParse in order with the undecoded tail kept,
// every way of losing the connection ends ProcessFdSet with false, sends from any thread
// arrive whole and in order, and a send from another thread does not wait for the
// servicing thread's poll.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "UtilsTestSupport.h"
#include "common/GlogCapture.h"
#include "platform/MemoryBudget.h"

namespace {

using namespace utiltest;

unsigned int Take(Fd& fd) {
    return static_cast<unsigned int>(fd.Release());
}

TEST(TcpConnectionTest, BlocksReachTryParseInOrderAndThePartialTailWaitsForItsRest) {
    Pair pair = SocketPair();
    RecordConnection connection(Take(pair.mine), 4);

    WriteAll(pair.peer.get(), "AAAABBBBCC");
    ASSERT_TRUE(ServiceUntil(connection, [&] { return connection.Records().size() == 2; }));
    EXPECT_EQ(connection.Blocks().back(), 10u);

    WriteAll(pair.peer.get(), "CCDDDD");
    ASSERT_TRUE(ServiceUntil(connection, [&] { return connection.Records().size() == 4; }));
    EXPECT_EQ(connection.Records(), (std::vector<std::string>{"AAAA", "BBBB", "CCCC", "DDDD"}));
    // The second block met the kept "CC" in front of it.
    EXPECT_EQ(connection.Blocks().back(), 8u);
}

// Read before waiting: after a pass that received bytes the next pass reads without a
// wait (what arrived meanwhile is taken at once); a pass that found nothing leaves the next
// one to wait, and after such a miss only every 16th pass that received reads first until
// one finds bytes again. A peer's close is still seen on a read-first pass.
TEST(TcpConnectionTest, APassThatReceivedReadsBeforeItWaitsUntilThatFindsNothing) {
    Pair pair = SocketPair();
    RecordConnection connection(Take(pair.mine), 4);
    FdSet set;
    auto readsFirst = [&] {
        set.Reset();
        connection.BuildFdSet(set);
        return connection.ReadBeforeWait(set);
    };
    auto receive = [&](const char* record) {
        const std::size_t before = connection.Records().size();
        WriteAll(pair.peer.get(), record);
        return ServiceUntil(connection, [&] { return connection.Records().size() == before + 1; });
    };
    EXPECT_FALSE(readsFirst()) << "nothing received yet";

    ASSERT_TRUE(receive("AAAA"));
    WriteAll(pair.peer.get(), "BBBB");
    ASSERT_TRUE(readsFirst());
    ASSERT_TRUE(connection.ProcessFdSet(set));
    EXPECT_EQ(connection.Records().size(), 2u) << "the bytes already there, read with no wait";

    ASSERT_TRUE(readsFirst()) << "the last read-first pass found bytes";
    ASSERT_TRUE(connection.ProcessFdSet(set)) << "this one finds nothing";
    EXPECT_FALSE(readsFirst()) << "after a pass that found nothing, wait";

    for (int pass = 1; pass < 16; ++pass) {
        ASSERT_TRUE(receive("CCCC"));
        EXPECT_FALSE(readsFirst()) << "pass " << pass << " after the miss waits";
    }
    ASSERT_TRUE(receive("DDDD"));
    pair.peer.Reset();
    ASSERT_TRUE(readsFirst()) << "the 16th pass after the miss tries again";
    EXPECT_FALSE(connection.ProcessFdSet(set)) << "the peer's close, seen without a wait";
}

TEST(TcpConnectionTest, AStreamFedOneByteAtATimeDecodesAsWhole) {
    Pair pair = SocketPair();
    RecordConnection connection(Take(pair.mine), 5);
    std::string stream;
    std::vector<std::string> expected;
    for (char c = 'a'; c < 'a' + 12; ++c) {
        expected.push_back(std::string(5, c));
        stream += expected.back();
    }
    for (std::size_t i = 0; i < stream.size(); ++i) {
        WriteAll(pair.peer.get(), stream.substr(i, 1));
        const std::size_t blocks = connection.Blocks().size();
        ASSERT_TRUE(ServiceUntil(connection, [&] { return connection.Blocks().size() > blocks; }));
    }
    EXPECT_EQ(connection.Records(), expected);
}

TEST(TcpConnectionTest, LargeInputIsReadInBoundedPassesWithNothingLost) {
    Pair pair = SocketPair();
    RecordConnection connection(Take(pair.mine), 8);
    constexpr std::size_t kRecords = 64 * 1024;  // 512 KiB
    auto recordText = [](std::size_t i) {
        char record[9];
        snprintf(record, sizeof record, "%08zx", i);
        return std::string(record, 8);
    };
    std::string stream;
    for (std::size_t i = 0; i < kRecords; ++i) stream += recordText(i);
    // More than one pass may take is waiting before the first pass.
    constexpr std::size_t kHead = 80 * 1024;
    WriteAll(pair.peer.get(), stream.substr(0, kHead));
    FdSet set;
    ASSERT_TRUE(ServiceOnce(connection, set, 25));
    EXPECT_EQ(connection.Records().size() * 8, 64u * 1024)
        << "the first pass should take its bound";
    std::thread writer([&] { WriteAll(pair.peer.get(), stream.substr(kHead)); });
    std::size_t largestPass = 0;
    std::size_t taken = connection.Records().size();
    const auto deadline = Clock::now() + 30s;
    while (taken < kRecords && Clock::now() < deadline) {
        ASSERT_TRUE(ServiceOnce(connection, set, 25));
        const std::size_t now = connection.Records().size();
        largestPass = std::max(largestPass, (now - taken) * 8);
        taken = now;
    }
    writer.join();
    const std::vector<std::string> records = connection.Records();
    ASSERT_EQ(records.size(), kRecords);
    for (std::size_t i = 0; i < kRecords; ++i) ASSERT_EQ(records[i], recordText(i)) << i;
    EXPECT_LE(largestPass, 64u * 1024) << "one pass read more than its bound";
}

TEST(TcpConnectionTest, PeerClosingOrResettingEndsTheConnection) {
    struct Case {
        const char* name;
        bool reset;
        const char* logPart;
    };
    bool resetSkipped = false;
    for (const Case& c : {Case{"orderly close", false, "connection closed by 127.0.0.1"},
                          Case{"reset", true, "failed: Connection reset by peer"}}) {
        SCOPED_TRACE(c.name);
        if (c.reset && !qxtest::AbortiveCloseResets()) {
            resetSkipped = true;
            continue;
        }
        test::GlogCapture logs;
        TcpPair pair = LoopbackPair();
        RecordConnection connection(Take(pair.mine), 4, INT_MAX, pair.peerAddress);
        EXPECT_EQ(connection.GetIP(), "127.0.0.1");
        WriteAll(pair.peer.get(), "LAST");
        if (c.reset) {
            // Let the data be taken first: a reset discards what is still unread.
            ASSERT_TRUE(ServiceUntil(connection, [&] { return connection.Records().size() == 1; }));
            linger hard{};
            hard.l_onoff = 1;
            hard.l_linger = 0;
            setsockopt(pair.peer.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        pair.peer.Reset();
        EXPECT_TRUE(ServiceUntilLost(connection));
        EXPECT_EQ(connection.Records(), std::vector<std::string>{"LAST"})
            << "data sent before the close must still be delivered";
        EXPECT_EQ(logs.CountContaining(c.logPart), 1u);
        FdSet set;
        EXPECT_FALSE(ServiceOnce(connection, set, 0)) << "a lost connection stays lost";
    }
    if (resetSkipped)
        GTEST_SKIP() << "reset case left out: an abortive close does not reset the connection on "
                        "this system (Wine closes gracefully)";
}

TEST(TcpConnectionTest, AStreamTheCodecMarksBrokenEndsTheConnection) {
    test::GlogCapture logs;
    Pair pair = SocketPair();
    RecordConnection connection(Take(pair.mine), 4);
    WriteAll(pair.peer.get(), "GOODXBAD");
    EXPECT_TRUE(ServiceUntilLost(connection));
    EXPECT_EQ(connection.Records(), std::vector<std::string>{"GOOD"});
    EXPECT_EQ(logs.CountContaining("the stream from 192.0.2.7 cannot be delimited"), 1u);
}

// A thread that writes up to `limit` bytes from the peer's end as fast as the connection takes
// them, until `stop`. The peer is made non-blocking through its descriptor, the one way
// Windows has (MSG_DONTWAIT is Linux's).
std::thread FloodFromPeer(int peer, std::size_t limit, std::atomic<bool>& stop) {
    EXPECT_EQ(fcntl(peer, F_SETFL, O_NONBLOCK), 0);
    return std::thread([peer, limit, &stop] {
        const std::string block(65536, 'z');
        std::size_t sent = 0;
        while (!stop && sent < limit) {
            const ssize_t n = send(peer, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += static_cast<std::size_t>(n);
            else if (errno == EAGAIN || errno == EWOULDBLOCK)
                std::this_thread::sleep_for(100us);
            else
                break;
        }
    });
}

// Input buffers are charged to the process's memory budget: one that held a large frame gives
// its storage back once the frame is read, and one that would grow past its floor while the
// budget is spent ends its connection.
TEST(TcpConnectionTest, InputBuffersAreChargedToTheMemoryBudget) {
    test::GlogCapture logs;
    {
        Pair pair = SocketPair();
        RecordConnection connection(Take(pair.mine), 1 << 20);  // one record: a large frame
        std::thread writer([&] { WriteAll(pair.peer.get(), std::string(1 << 20, 'r')); });
        ASSERT_TRUE(ServiceUntil(connection, [&] { return connection.Records().size() == 1; }));
        writer.join();
        EXPECT_GE(platform::MemoryPeak(), 1u << 20);
        EXPECT_LE(platform::MemoryInUse(), 80u * 1024) << "the frame's storage was kept";
    }
    EXPECT_EQ(platform::MemoryInUse(), 0u);

    platform::SetMemoryBudget(200 * 1024);
    {
        Pair pair = SocketPair();
        RecordConnection connection(Take(pair.mine), 4);
        connection.consume = false;
        std::atomic<bool> stop{false};
        std::thread writer = FloodFromPeer(pair.peer.get(), 4u << 20, stop);
        const bool lost = ServiceUntilLost(connection, 30s);
        stop = true;
        writer.join();
        EXPECT_TRUE(lost);
        EXPECT_EQ(logs.CountContaining("over the process-wide limit of 204800; connection lost"),
                  1u);
        EXPECT_LE(connection.Blocks().back(), 400u * 1024);
    }
    platform::SetMemoryBudget(platform::kDefaultMemoryBudget);
    EXPECT_EQ(platform::MemoryInUse(), 0u);
}

TEST(TcpConnectionTest, AnUndecodedTailBeyondItsLimitEndsTheConnection) {
    test::GlogCapture logs;
    Pair pair = SocketPair();
    RecordConnection connection(Take(pair.mine), 4);
    connection.consume = false;
    std::atomic<bool> stop{false};
    // More than the limit, so the connection must give up before this ends.
    std::thread writer = FloodFromPeer(pair.peer.get(), 32u << 20, stop);
    const bool lost = ServiceUntilLost(connection, 60s);
    stop = true;
    writer.join();
    EXPECT_TRUE(lost);
    EXPECT_EQ(logs.CountContaining("-byte limit; connection lost"), 1u);
    EXPECT_LE(connection.Blocks().back(), (16u << 20) + 64 * 1024);
}

TEST(TcpConnectionTest, OutputBeyondTheQueueLimitEndsTheConnection) {
    test::GlogCapture logs;
    Pair pair = SocketPair();
    RecordConnection connection(Take(pair.mine), 4, 100000);
    // The peer reads nothing: the socket fills, then the queue.
    const std::string block(30000, 'q');
    FdSet set;
    int sends = 0;
    while (logs.CountContaining("over the limit of 100000") == 0 && sends < 10000) {
        connection.Send(block);
        ++sends;
        ASSERT_TRUE(ServiceOnce(connection, set, 0) ||
                    logs.CountContaining("over the limit of 100000") == 1);
    }
    ASSERT_EQ(logs.CountContaining("over the limit of 100000"), 1u);
    EXPECT_FALSE(ServiceOnce(connection, set, 0));

    // Later sends are dropped, with one line for all of them.
    connection.Send(block);
    connection.Send(block);
    EXPECT_EQ(logs.CountContaining("is closed or lost; its output is dropped"), 1u);
}

TEST(TcpConnectionTest, TheLargestIntAsLimitStillBoundsTheQueue) {
    // The session asks for 2147483647; a peer that never reads must still be cut off
    // long before that much is queued.
    test::GlogCapture logs;
    Pair pair = SocketPair();
    // Small socket buffers on both ends, so that the count of sends reflects the queue's limit
    // and not what the system's buffers took (megabytes for a loopback pair under Wine).
    const int size = 64 * 1024;
    setsockopt(pair.mine.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(pair.peer.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    RecordConnection connection(Take(pair.mine), 4, 2147483647);
    const std::string block(1 << 20, 'q');
    FdSet set;
    int sends = 0;
    while (logs.CountContaining("over the limit of") == 0 && sends < 64) {
        connection.Send(block);
        ++sends;
        ServiceOnce(connection, set, 0);
    }
    EXPECT_EQ(logs.CountContaining("over the limit of 16777216"), 1u);
    EXPECT_LE(sends, 20);
    EXPECT_FALSE(ServiceOnce(connection, set, 0));
}

TEST(TcpConnectionTest, QueuedOutputGoesOutWholeAndInOrderOnceThePeerReads) {
    Pair pair = SocketPair();
    RecordConnection connection(Take(pair.mine), 4);
    std::string expected;
    for (int i = 0; i < 200; ++i) {
        const std::string block(4000 + i, static_cast<char>('a' + i % 26));
        connection.Send(block);
        expected += block;
    }
    std::string received;
    std::atomic<bool> readerDone{false};
    std::thread reader([&] {
        received = ReadExactly(pair.peer.get(), expected.size(), 30s);
        readerDone = true;
    });
    EXPECT_TRUE(ServiceUntil(
        connection, [&] { return readerDone.load(); }, 30s));
    reader.join();
    EXPECT_TRUE(received == expected) << "queued output was reordered or cut";
}

TEST(TcpConnectionTest, ASharedBufferIsLeftIntactForItsOtherUsers) {
    Pair first = SocketPair();
    Pair second = SocketPair();
    RecordConnection a(Take(first.mine), 4);
    RecordConnection b(Take(second.mine), 4);
    auto buffer = std::make_shared<DataBuffer>("shared", 6);
    a.SendSharedData(buffer);
    b.SendSharedData(buffer);
    EXPECT_EQ(ReadExactly(first.peer.get(), 6, 5s), "shared");
    EXPECT_EQ(ReadExactly(second.peer.get(), 6, 5s), "shared");
    EXPECT_EQ(buffer->Size(), 6u);
}

TEST(TcpConnectionTest, CloseSocketIsIdempotentAndNeverClosesAReusedNumber) {
    Pair pair = SocketPair();
    const int number = pair.mine.get();
    RecordConnection connection(Take(pair.mine), 4);
    connection.CloseSocket();
    EXPECT_FALSE(IsOpen(number));
    EXPECT_EQ(ReadExactly(pair.peer.get(), 1, 5s), "") << "peer should see the end of stream";

    // The number is free again; whatever gets it next must survive a second CloseSocket.
    Pair other = SocketPair();
    connection.CloseSocket();
    EXPECT_TRUE(IsOpen(other.mine.get()));
    EXPECT_TRUE(IsOpen(other.peer.get()));

    FdSet set;
    EXPECT_FALSE(ServiceOnce(connection, set, 0));
    connection.Send("late");  // dropped, not written anywhere
    char byte;
    ASSERT_EQ(fcntl(other.peer.get(), F_SETFL, O_NONBLOCK), 0);
    EXPECT_EQ(recv(other.peer.get(), &byte, 1, 0), -1);
}

TEST(TcpConnectionTest, AnUnusableSocketCountsAsLost) {
    struct Case {
        const char* name;
        unsigned int socket;
    };
    int closedNumber = -1;
    {
        Pair scratch = SocketPair();
        closedNumber = scratch.mine.get();
    }
    for (const Case& c : {Case{"invalid value", ~0u},
                          Case{"closed descriptor", static_cast<unsigned int>(closedNumber)}}) {
        SCOPED_TRACE(c.name);
        RecordConnection connection(c.socket, 4);
        FdSet set;
        EXPECT_FALSE(ServiceOnce(connection, set, 0));
        connection.Send("nothing");
        connection.CloseSocket();
    }
}

TEST(TcpConnectionTest, PeerAddressText) {
    struct Case {
        const char* name;
        sockaddr_storage address;
        const char* expected;
    };
    auto v4 = [](const char* text) {
        sockaddr_storage s{};
        sockaddr_in in = Ipv4(text);
        std::memcpy(&s, &in, sizeof in);
        return s;
    };
    auto v6 = [](const char* text) {
        sockaddr_storage s{};
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &in6.sin6_addr);
        std::memcpy(&s, &in6, sizeof in6);
        return s;
    };
    sockaddr_storage local{};
    local.ss_family = AF_UNIX;
    const Case cases[] = {
        {"IPv4", v4("10.1.2.3"), "10.1.2.3"},
        {"IPv6", v6("fe80::1:2"), "fe80::1:2"},
        {"IPv4-mapped IPv6", v6("::ffff:192.168.1.20"), "192.168.1.20"},
        {"other family", local, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair = SocketPair();
        RecordConnection connection(Take(pair.mine), 4, INT_MAX,
                                    *reinterpret_cast<const sockaddr*>(&c.address));
        EXPECT_EQ(connection.GetIP(), c.expected);
    }
}

// Each sender writes records "<thread><sequence><length><payload>"; the peer checks that
// every record arrived whole and each thread's records in order.
TEST(TcpConnectionTest, ManyThreadsSendingConcurrentlyNeverInterleave) {
    Pair pair = SocketPair();
    // A small send buffer makes the queue and the servicing thread take part.
    const int small = 4096;
    setsockopt(pair.mine.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    RecordConnection connection(Take(pair.mine), 4);
    constexpr int kThreads = 8;
    constexpr int kPerThread = 300;

    std::atomic<bool> servicing{true};
    std::atomic<bool> serviceOk{true};
    std::thread service([&] {
        FdSet set;
        while (servicing)
            if (!ServiceOnce(connection, set, 25)) serviceOk = false;
    });

    std::vector<std::thread> senders;
    std::size_t total = 0;
    for (int t = 0; t < kThreads; ++t) {
        for (int s = 0; s < kPerThread; ++s)
            total += 12 + static_cast<std::size_t>((t * 977 + s * 131) % 3000);
        senders.emplace_back([&, t] {
            for (int s = 0; s < kPerThread; ++s) {
                const std::uint32_t length = static_cast<std::uint32_t>((t * 977 + s * 131) % 3000);
                std::string record(12 + length, static_cast<char>('A' + (s + t) % 26));
                const std::uint32_t header[3] = {static_cast<std::uint32_t>(t),
                                                 static_cast<std::uint32_t>(s), length};
                std::memcpy(&record[0], header, sizeof header);
                connection.Send(record);
            }
        });
    }
    const std::string stream = ReadExactly(pair.peer.get(), total, 60s);
    for (std::thread& s : senders) s.join();
    servicing = false;
    service.join();
    EXPECT_TRUE(serviceOk.load());
    ASSERT_EQ(stream.size(), total);

    std::map<std::uint32_t, std::uint32_t> next;
    std::size_t pos = 0;
    while (pos < stream.size()) {
        std::uint32_t header[3];
        ASSERT_LE(pos + 12, stream.size());
        std::memcpy(header, stream.data() + pos, sizeof header);
        const std::uint32_t t = header[0], s = header[1], length = header[2];
        ASSERT_LT(t, static_cast<std::uint32_t>(kThreads)) << "record header damaged at " << pos;
        ASSERT_EQ(s, next[t]) << "thread " << t << " out of order";
        ASSERT_EQ(length, (t * 977 + s * 131) % 3000u);
        ASSERT_LE(pos + 12 + length, stream.size());
        const char fill = static_cast<char>('A' + (s + t) % 26);
        ASSERT_TRUE(std::all_of(stream.begin() + static_cast<long>(pos + 12),
                                stream.begin() + static_cast<long>(pos + 12 + length),
                                [&](char c) { return c == fill; }))
            << "payload of thread " << t << " record " << s << " interleaved";
        next[t] = s + 1;
        pos += 12 + length;
    }
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(next[static_cast<std::uint32_t>(t)], static_cast<std::uint32_t>(kPerThread));
}

// The servicing thread of these tests runs the session's loop: 25 ms waits.
class ServicingLoop {
public:
    // `peer`: the other end, poked at the end so that a long wait ends at once.
    ServicingLoop(TcpConnection& connection, unsigned long waitMs, int peer)
        : peer_(peer), thread_([this, &connection, waitMs] {
              FdSet set;
              while (running_) {
                  set.Reset();
                  connection.BuildFdSet(set);
                  waits_.fetch_add(1);
                  set.SelectMilliSeconds(waitMs);
                  if (!connection.ProcessFdSet(set)) ok_ = false;
              }
          }) {}
    ~ServicingLoop() {
        running_ = false;
        send(peer_, "Z", 1, MSG_NOSIGNAL);
        thread_.join();
    }
    bool ok() const { return ok_; }
    long waits() const { return waits_.load(); }

private:
    const int peer_;
    std::atomic<bool> running_{true};
    std::atomic<bool> ok_{true};
    std::atomic<long> waits_{0};
    std::thread thread_;
};

double MedianMs(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

TEST(TcpConnectionTest, ASendFromAnotherThreadDoesNotWaitForTheServicingThreadsPoll) {
    TcpPair pair = LoopbackPair();
    RecordConnection connection(Take(pair.mine), 4, INT_MAX, pair.peerAddress);
    ServicingLoop loop(connection, 25, pair.peer.get());
    ASSERT_TRUE(WaitUntil([&] { return loop.waits() > 2; }));

    std::vector<double> latencies;
    for (int i = 0; i < 15; ++i) {
        // Send just after the servicing thread has begun a wait, so a send that waited for
        // the wait to end would take some 20 ms.
        const long waits = loop.waits();
        ASSERT_TRUE(WaitUntil([&] { return loop.waits() > waits; }));
        std::this_thread::sleep_for(2ms);
        const auto start = Clock::now();
        connection.Send("PING");
        ASSERT_EQ(ReadExactly(pair.peer.get(), 4, 5s), "PING");
        latencies.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    EXPECT_LT(MedianMs(latencies), 15.0);
    EXPECT_TRUE(loop.ok());
}

// When the socket is full the bytes must be queued; the servicing thread, sitting in a wait
// that does not watch for writability, is woken so the queue goes out once the peer reads.
TEST(TcpConnectionTest, QueuedSendFromAnotherThreadWakesTheServicingThread) {
    Pair pair = SocketPair();
    const int number = pair.mine.get();
    RecordConnection connection(Take(pair.mine), 4);
    // A long wait makes a missing wake obvious: the bytes would sit out the whole wait.
    ServicingLoop loop(connection, 2000, pair.peer.get());
    ASSERT_TRUE(WaitUntil([&] { return loop.waits() >= 1; }));

    std::vector<double> latencies;
    for (int i = 0; i < 5; ++i) {
        // Filled beneath the connection, so its own queue is still empty and its servicing
        // thread waits for input only.
        const std::size_t filler = FillSocket(number);
        ASSERT_GT(filler, 0u);
        const auto start = Clock::now();
        connection.Send("WAKE");  // cannot go out now: queued
        const std::string got = ReadExactly(pair.peer.get(), filler + 4, 10s);
        latencies.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        ASSERT_EQ(got.size(), filler + 4);
        EXPECT_EQ(got.substr(filler), "WAKE");
    }
    EXPECT_LT(MedianMs(latencies), 500.0);
    EXPECT_TRUE(loop.ok());
}

// A peer that half-closes (FIN) while replies are queued still gets all of them; the
// connection ends once the queue is out, and reads nothing more meanwhile.
// Small socket buffers, so that output queues in the connection instead of the kernel.
void ShrinkBuffers(TcpPair& pair) {
    const int size = 64 * 1024;
    setsockopt(pair.mine.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(pair.peer.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

TEST(TcpConnectionTest, HalfClosedPeerGetsTheQueuedOutputBeforeTheEnd) {
    test::GlogCapture logs;
    TcpPair pair = LoopbackPair();
    ShrinkBuffers(pair);
    RecordConnection connection(Take(pair.mine), 4, INT_MAX, pair.peerAddress);
    // The peer does not read yet: the socket fills, the rest is queued.
    const std::string block(256 * 1024, 'r');
    for (int i = 0; i < 16; ++i) connection.Send(block);
    WriteAll(pair.peer.get(), "LAST");
    ASSERT_EQ(shutdown(pair.peer.get(), SHUT_WR), 0);
    FdSet set;
    ASSERT_TRUE(ServiceUntil(connection, [&] {
        return logs.CountContaining("127.0.0.1 closed its side; writing the") == 1;
    }));
    EXPECT_EQ(connection.Records(), std::vector<std::string>{"LAST"});
    // Now the peer reads: everything arrives, then the end.
    std::string received;
    std::thread reader([&] { received = ReadExactly(pair.peer.get(), 16 * block.size() + 1); });
    EXPECT_TRUE(ServiceUntilLost(connection));
    connection.CloseSocket();  // what the owner does once the connection has ended
    reader.join();
    EXPECT_EQ(received.size(), 16 * block.size());
    EXPECT_EQ(logs.Count("TcpConnection::ProcessRead: connection closed by 127.0.0.1"), 1u);
    EXPECT_EQ(logs.CountContaining("were not taken within"), 0u);
}

// A half-closed peer that never reads its replies is let go after the drain time.
TEST(TcpConnectionTest, HalfClosedPeerThatNeverReadsIsDroppedAfterFiveSeconds) {
    test::GlogCapture logs;
    TcpPair pair = LoopbackPair();
    ShrinkBuffers(pair);
    RecordConnection connection(Take(pair.mine), 4, INT_MAX, pair.peerAddress);
    const std::string block(1 << 20, 'r');
    for (int i = 0; i < 12; ++i) connection.Send(block);
    ASSERT_EQ(shutdown(pair.peer.get(), SHUT_WR), 0);
    const auto start = std::chrono::steady_clock::now();
    // Serviced as the session does, each wait as long as the connection allows: waiting
    // for the peer to take more must not become a busy loop (Windows' poll reports the
    // peer's FIN as a hang-up on every call).
    FdSet set;
    long passes = 0;
    bool lost = false;
    while (!lost && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
        set.Reset();
        connection.BuildFdSet(set);
        set.SelectMilliSeconds(std::min(connection.WaitLimitMilliSeconds(), 1000ul));
        ++passes;
        lost = !connection.ProcessFdSet(set);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(lost);
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(passes, 1000) << "the drain polled in a busy loop";
    EXPECT_EQ(logs.CountContaining("queued bytes to 127.0.0.1 were not taken within 5000 ms of "
                                   "the peer's close; connection lost"),
              1u);
}

// Peers that never read may together hold only the process-wide budget of queued output;
// a connection within its first MiB is never cut off for what the others hold.
TEST(TcpConnectionTest, QueuedOutputOfAllConnectionsIsBoundedProcessWide) {
    test::GlogCapture logs;
    constexpr int kConnections = 40;
    std::vector<Pair> pairs;
    std::vector<std::unique_ptr<RecordConnection>> connections;
    for (int i = 0; i < kConnections + 1; ++i) {
        pairs.push_back(SocketPair());
        // Small socket buffers, so that the output queues in the connection (a loopback TCP
        // pair, on Windows, takes megabytes otherwise).
        const int size = 64 * 1024;
        setsockopt(pairs.back().mine.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(pairs.back().peer.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        connections.push_back(
            std::make_unique<RecordConnection>(Take(pairs.back().mine), 4, INT_MAX));
    }
    const std::string block(1 << 20, 'q');
    FdSet set;
    int lost = 0;
    // Each non-reader queues 3 MiB: within its own 16 MiB, but 40 of them exceed 64 MiB.
    for (int i = 0; i < kConnections; ++i) {
        for (int k = 0; k < 3; ++k) connections[i]->Send(block);
        if (!ServiceOnce(*connections[i], set, 0)) ++lost;
    }
    EXPECT_GT(lost, 0);
    EXPECT_LT(lost, kConnections);
    EXPECT_EQ(logs.CountContaining("at the process-wide limit of 67108864; the peer is not "
                                   "reading, connection lost"),
              static_cast<std::size_t>(lost));
    // The last connection queues less than its fair share and stays.
    RecordConnection& small = *connections.back();
    small.Send(std::string(512 * 1024, 's'));
    small.Send(std::string(256 * 1024, 's'));
    EXPECT_TRUE(ServiceOnce(small, set, 0));
}

}  // namespace
