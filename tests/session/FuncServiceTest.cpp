// The client hand-over of IQXFuncService, on a real session and host.
#include "session/SessionHarness.h"

using test::HostEvent;

namespace {

// The least concrete function: exposes the protected hand-over.
class TestFunc : public IQXMediaStreamPlayService {
public:
    using IQXMediaStreamPlayService::IQXMediaStreamPlayService;
    void Release() override {}
    void TryParse(const std::shared_ptr<JMMessageHeader>&) override {}
    bool Create(int funcType) { return CreateClient(funcType); }
    bool Drop(int funcType) { return ReleaseClient(funcType); }
    bool HasClient() const { return Registered() != nullptr; }
};

class FuncServiceTest : public test::SessionTest {};

TEST_F(FuncServiceTest, CreateAndReleaseGoThroughTheSessionToTheHost) {
    auto func = std::make_shared<TestFunc>(session);
    EXPECT_FALSE(func->Drop(4));  // no client yet: nobody is called
    EXPECT_TRUE(host.Calls().empty());

    EXPECT_TRUE(func->Create(4));
    EXPECT_TRUE(func->HasClient());
    EXPECT_FALSE(func->Create(4));  // already has one: nobody is called
    EXPECT_EQ(host.Count(HostEvent::CreateClient), 1u);

    EXPECT_TRUE(func->Drop(4));
    EXPECT_FALSE(func->HasClient());
    EXPECT_FALSE(func->Drop(4));
    EXPECT_EQ(host.Count(HostEvent::ReleaseClient), 1u);

    for (const test::HostCall& call : host.Calls()) {
        EXPECT_EQ(call.funcType, 4);
        EXPECT_TRUE(call.namedFunc);
    }
}

TEST_F(FuncServiceTest, HostThatGivesNoClientMakesCreateFail) {
    host.registerClients = false;
    auto func = std::make_shared<TestFunc>(session);
    EXPECT_FALSE(func->Create(5));
    EXPECT_FALSE(func->Create(5));
    EXPECT_EQ(host.Count(HostEvent::CreateClient, 5), 2u);
}

TEST_F(FuncServiceTest, WithoutTheSessionNobodyIsCalled) {
    std::weak_ptr<IQXMediaPlaySession> gone = session;
    session->Stop();
    session.reset();
    ASSERT_TRUE(gone.expired());

    auto func = std::make_shared<TestFunc>(gone);
    EXPECT_FALSE(func->Create(4));

    test::StreamClient stream;
    func->RegisterClient(&stream);
    EXPECT_FALSE(func->Drop(4));
    EXPECT_TRUE(func->HasClient());
    EXPECT_TRUE(host.Calls().empty());
}

}  // namespace
