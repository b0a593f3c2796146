// The one process-wide AirPlay server.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "airplay/QXMediaAirPlayServer.h"
#include "session/QXSingleton.h"

namespace {

using AirPlay = QX::Singleton<QXMediaAirPlayServer>;

TEST(AirPlaySingleton, ThreadsRacingTheFirstGetInstanceCreateOneServer) {
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        AirPlay::ReleaseInstance();
        const int before = QXMediaAirPlayServer::ConstructedCount();
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        QXMediaAirPlayServer* seen[4] = {};
        std::thread threads[4];
        for (int i = 0; i < 4; ++i) {
            threads[i] = std::thread([&, i] {
                ready.fetch_add(1);
                while (!go.load()) std::this_thread::yield();
                seen[i] = AirPlay::GetInstance();
            });
        }
        while (ready.load() < 4) std::this_thread::yield();
        go.store(true);
        for (auto& t : threads) t.join();
        EXPECT_EQ(QXMediaAirPlayServer::ConstructedCount(), before + 1);
        for (QXMediaAirPlayServer* s : seen) EXPECT_EQ(s, seen[0]);
        EXPECT_NE(seen[0], nullptr);
    }
    AirPlay::ReleaseInstance();
}

TEST(AirPlaySingleton, ReleaseInstanceDestroysAndTheNextGetInstanceCreatesAgain) {
    AirPlay::ReleaseInstance();
    const int before = QXMediaAirPlayServer::ConstructedCount();
    AirPlay::ReleaseInstance();  // nothing to release
    EXPECT_EQ(QXMediaAirPlayServer::ConstructedCount(), before);

    QXMediaAirPlayServer* first = AirPlay::GetInstance();
    first->Release("10.0.0.9");  // leaves a trace in this server only
    EXPECT_EQ(AirPlay::GetInstance(), first);
    EXPECT_EQ(QXMediaAirPlayServer::ConstructedCount(), before + 1);

    AirPlay::ReleaseInstance();
    QXMediaAirPlayServer* second = AirPlay::GetInstance();
    EXPECT_EQ(QXMediaAirPlayServer::ConstructedCount(), before + 2);
    EXPECT_TRUE(second->Calls().empty());
    AirPlay::ReleaseInstance();
}

}  // namespace
