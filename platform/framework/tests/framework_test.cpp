// The framework stand-ins: task queue and hooks, database rollback, keyword messages.
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <QCoreApplication>
#include <gtest/gtest.h>

#include "lumeko/server/Database.h"
#include "lumeko/server/EntityContext.h"
#include "lumeko/server/KeywordServer.h"
#include "lumeko/server/Keywords.h"

namespace {

using namespace lumeko::server;

// Each task is wrapped by the hooks: "before" runs first, then the task, then "after" with whether
// the task returned normally. A task that throws still gets its after hook, with false, and the
// queue goes on to the next task.
TEST(TaskQueue, RunsTasksInOrderBetweenHooks) {
    EntityContext context;
    std::vector<std::string> seen;
    context.registerExecutionHooks([&] { seen.push_back("before"); },
                                   [&](bool ok) { seen.push_back(ok ? "after ok" : "after failed"); });
    context.start();
    context.work([&](EntityContext&) { seen.push_back("task 1"); });
    // work() rethrows the task's exception to its caller. That is why the expected list shows
    // "after failed" for this task, and task 3 still runs afterwards.
    EXPECT_THROW(context.work([](EntityContext&) { throw std::runtime_error("boom"); }), std::runtime_error);
    context.work([&](EntityContext&) { seen.push_back("task 3"); });
    context.stop();
    // Three tasks give three before/after pairs, 8 entries in all, and only the middle pair is
    // marked failed.
    const std::vector<std::string> expected{"before", "task 1", "after ok", "before", "after failed",
                                            "before", "task 3", "after ok"};
    EXPECT_EQ(seen, expected);
}

TEST(TaskQueue, WorkOnTheQueueRunsAtOnceAndStoppedQueueRefuses) {
    EntityContext context;
    // Before start(), work() throws and post() returns false, so a caller learns at once that
    // nothing will run.
    EXPECT_THROW(context.work([](EntityContext&) {}), std::runtime_error);
    EXPECT_FALSE(context.post([] {}));
    context.start();
    std::thread::id outer, inner;
    // A work() nested inside a task runs inline on the queue's thread, so outer and inner thread
    // ids match. Waiting on the queue from its own thread could never finish.
    context.work([&](EntityContext& c) {
        outer = std::this_thread::get_id();
        c.work([&](EntityContext&) { inner = std::this_thread::get_id(); });
    });
    EXPECT_EQ(outer, inner);
    // Tasks run on the queue's own thread, never on the caller's.
    EXPECT_NE(outer, std::this_thread::get_id());
    context.stop();
    context.stop();  // a second stop does nothing
    EXPECT_FALSE(context.isRunning());
}

TEST(TaskQueue, StopFinishesTheRunningTaskAndDropsTheRest) {
    EntityContext context;
    context.start();
    // The gate holds the first task running, so the 100 tasks posted after it are still queued
    // when stop is called.
    std::promise<void> gate;
    std::atomic<bool> first{false};
    context.post([&] {
        first = true;
        gate.get_future().wait();
    });
    std::atomic<int> ran{0};
    for (int i = 0; i < 100; ++i) context.post([&] { ++ran; });
    while (!first) std::this_thread::yield();
    // One waits for its task: it learns that the task will not run.
    std::string error;
    std::thread waiter([&] {
        try {
            context.work([&](EntityContext&) { ++ran; });
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
    });
    // Its task is queued before the stop (a task offered after it is refused with another text).
    while (context.queued() < 101) std::this_thread::yield();
    // stop() runs on its own thread because it waits for the running task, and that task only ends
    // once the gate opens below.
    std::thread stopper([&] { context.stop(); });
    while (context.isRunning()) std::this_thread::yield();
    gate.set_value();
    stopper.join();
    waiter.join();
    EXPECT_TRUE(first);
    EXPECT_EQ(error, "task queue stopped before the task ran");
    // None of the 101 queued tasks ran, and the waiter got the stop error instead of a result.
    EXPECT_EQ(ran, 0);
    EXPECT_FALSE(context.post([] {}));
}

// Rollback restores the state of the last commit: a's value 1 returns, b (added after the commit)
// goes away, and the removal of a is undone.
TEST(Database, RollbackUndoesSinceLastCommit) {
    Database db;
    db.put("a", "t", 1);
    db.commit();
    db.put("a", "t", 2);
    db.put("b", "t", 3);
    db.remove("a");
    db.rollback();
    ASSERT_EQ(db.all().size(), 1u);
    EXPECT_EQ(db.find("a")->data(), 1);
    EXPECT_FALSE(db.find("b"));
}

TEST(Database, SerializerWritesWithOrWithoutType) {
    Database db;
    db.put("k", "kind", nlohmann::json{{"x", 1}});
    // Serializers are looked up first by serializer type, then by entity type name. The
    // dynamic_pointer_cast yields null if the registered one is not an EntityJsonSerializer, which
    // the assertion catches.
    auto serializer = std::dynamic_pointer_cast<EntityJsonSerializer>(
        db.serializers().at(std::type_index(typeid(EntityJsonSerializer))).at("kind"));
    ASSERT_TRUE(serializer);
    nlohmann::json out;
    serializer->setOutputData(&out);
    serializer->serialize(*db.find("k"));
    EXPECT_EQ(out, (nlohmann::json{{"x", 1}}));
    serializer->setWriteTypeInfo(true);
    // The second serialize replaces out rather than adding to it: only the wrapped form with
    // "data" and "type" remains.
    serializer->serialize(*db.find("k"));
    EXPECT_EQ(out, (nlohmann::json{{"data", {{"x", 1}}}, {"type", "kind"}}));
}

// One row of the message table: a request text and the single event expected in answer to it.
struct MessageCase {
    const char* message;
    const char* event;
};

class KeywordMessages : public ::testing::TestWithParam<MessageCase> {};

// Each case registers the root under its type in the services map and a "store" provider holding
// volume 3, then sends one message. The event is compared as parsed JSON, so key order does not
// matter.
TEST_P(KeywordMessages, AnswerAsDocumented) {
    auto context = std::make_shared<EntityContext>();
    auto db = context->db();
    auto services = context->services();
    auto service = std::make_shared<KeywordService>(db, context.get(), services);
    auto store = std::make_shared<KeywordProviderStore>(db, context.get(), services);
    auto root = std::make_shared<KeywordProviderRoot>(db, context.get(), services);
    services->services[std::type_index(typeid(KeywordProviderRoot))] = root;
    root->registerProvider("store", store.get());
    store->set("volume", 3);
    const auto events = service->handleMessage(GetParam().message);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(events[0]), nlohmann::json::parse(GetParam().event)) << GetParam().message;
}

// The rows cover a get, a set and a provider list that succeed, and then the failures. These are
// an unknown keyword, an unknown provider (the part before the slash), a missing keyword, a method
// of the wrong type (the JSON library's exception text is passed back), an unknown method, and
// input that is not an object or not JSON.
const MessageCase kMessages[] = {
    {R"({"method":"get","keyword":"store/volume"})", R"({"event":"value","keyword":"store/volume","value":3})"},
    {R"({"method":"set","keyword":"store/mute","value":true})",
     R"({"event":"changed","keyword":"store/mute","value":true})"},
    {R"({"method":"list"})", R"({"event":"providers","names":["store"]})"},
    {R"({"method":"get","keyword":"store/none"})", R"({"event":"error","message":"no keyword store/none"})"},
    {R"({"method":"get","keyword":"amp/x"})", R"({"event":"error","message":"no keyword provider amp"})"},
    {R"({"method":"get"})", R"({"event":"error","message":"no keyword"})"},
    {R"({"method":7,"keyword":"store/volume"})", R"({"event":"error","message":"[json.exception.type_error.302] type must be string, but is number"})"},
    {R"({"method":"drop","keyword":"store/volume"})", R"({"event":"error","message":"unknown method"})"},
    {R"([1,2])", R"({"event":"error","message":"not a JSON object"})"},
    {R"(not json)", R"({"event":"error","message":"not a JSON object"})"},
};

INSTANTIATE_TEST_SUITE_P(Table, KeywordMessages, ::testing::ValuesIn(kMessages));

// An opening and closing pattern repeated levels times around the value 1, and whether a set
// carrying it is expected to succeed.
struct NestingCase {
    const char* open;   // one level of nesting
    const char* close;
    int levels;         // below the message object
    bool accepted;
};

// Names each case by its level count and opening text, so test output shows a short label for it.
void PrintTo(const NestingCase& c, std::ostream* out) { *out << c.levels << " x " << c.open; }

class KeywordNesting : public ::testing::TestWithParam<NestingCase> {};

// The message object counts as one level: 255 more are the most a message may carry. A
// refused text is never recursed over (100,000 levels would overflow the stack).
TEST_P(KeywordNesting, DeeperThanTheLimitIsRefusedBeforeAnythingRecurses) {
    const NestingCase& c = GetParam();
    auto context = std::make_shared<EntityContext>();
    auto db = context->db();
    auto services = context->services();
    auto service = std::make_shared<KeywordService>(db, context.get(), services);
    auto store = std::make_shared<KeywordProviderStore>(db, context.get(), services);
    auto root = std::make_shared<KeywordProviderRoot>(db, context.get(), services);
    services->services[std::type_index(typeid(KeywordProviderRoot))] = root;
    root->registerProvider("store", store.get());
    std::string value;
    // For example, levels 3 with "[" and "]" gives [[[1]]].
    for (int i = 0; i < c.levels; ++i) value += c.open;
    value += "1";
    for (int i = 0; i < c.levels; ++i) value += c.close;
    // The value is spliced in as raw text, so the message itself carries the nesting, with the
    // outer object counted as one more level.
    const auto events = service->handleMessage(R"({"method":"set","keyword":"store/deep","value":)" + value + "}");
    ASSERT_EQ(events.size(), 1u);
    const auto event = nlohmann::json::parse(events[0]);
    if (c.accepted) {
        EXPECT_EQ(event.at("event"), "changed");
        ASSERT_TRUE(db->find("store/deep"));
        // The stored value dumps back to exactly the text sent, because the patterns contain no
        // spaces.
        EXPECT_EQ(db->find("store/deep")->data().dump(), value);
    } else {
        EXPECT_EQ(event, (nlohmann::json{{"event", "error"}, {"message", "nested deeper than 256 levels"}}));
        // A refused message stores nothing.
        EXPECT_FALSE(db->find("store/deep"));
    }
}

// Each pattern is tried at 255 levels (accepted), at 256 (refused, one over once the message
// object counts) and far deeper. The last row opens an object and an array per repeat, so 50000
// repeats make 100000 levels.
const NestingCase kNesting[] = {
    {"[", "]", 255, true},     {"[", "]", 256, false},          {"[", "]", 100000, false},
    {R"({"a":)", "}", 255, true}, {R"({"a":)", "}", 256, false}, {R"({"a":[)", "]}", 50000, false},
};

INSTANTIATE_TEST_SUITE_P(Table, KeywordNesting, ::testing::ValuesIn(kNesting));

TEST(KeywordJson, LimitAndErrors) {
    std::string error;
    // With a limit of 2, [[1]] (two levels) passes and [[[1]]] is refused.
    EXPECT_EQ(parseKeywordJson("[[1]]", &error, 2), nlohmann::json::parse("[[1]]"));
    EXPECT_TRUE(parseKeywordJson("[[[1]]]", &error, 2).is_discarded());
    EXPECT_EQ(error, "nested deeper than 2 levels");
    // Unbalanced input within the limit is refused as not a JSON object. Without an explicit limit
    // the default is 256, as the last message shows.
    EXPECT_TRUE(parseKeywordJson("[[1]", &error).is_discarded());
    EXPECT_EQ(error, "not a JSON object");
    // Unclosed nesting far beyond the limit: refused, not a crash.
    EXPECT_TRUE(parseKeywordJson(std::string(200000, '['), &error).is_discarded());
    EXPECT_EQ(error, "nested deeper than 256 levels");
}

TEST(KeywordWebsocketServer, InProcessMessagesReachCallbacksOnlyWhileRunning) {
    // QCoreApplication needs argc and argv to outlive it. Making all three static creates one
    // application that lasts beyond this test.
    static int argc = 1;
    static char name[] = "framework-tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    auto context = std::make_shared<EntityContext>();
    auto db = context->db();
    auto services = context->services();
    auto root = std::make_shared<KeywordProviderRoot>(db, context.get(), services);
    auto store = std::make_shared<KeywordProviderStore>(db, context.get(), services);
    services->services[std::type_index(typeid(KeywordProviderRoot))] = root;
    services->services[std::type_index(typeid(KeywordService))] =
        std::make_shared<KeywordService>(db, context.get(), services);
    services->services[std::type_index(typeid(KeywordServerService))] =
        std::make_shared<KeywordServerService>(db, context.get(), services);
    root->registerProvider("store", store.get());
    KeywordWebsocketServer server(context);
    std::vector<std::string> events;  // written on the queue, read after work() returned
    server.onEvent([&](const std::string& e) { events.push_back(e); });
    context->start();
    // The server is not started yet, so this message is dropped. The empty work() that follows
    // waits until every task posted before it has run, so the empty list is a settled result.
    server.handleMessage(R"({"method":"set","keyword":"store/a","value":1})");  // stopped: dropped
    context->work([](EntityContext&) {});
    EXPECT_TRUE(events.empty());
    // Port 0 lets the server pick one, which getPort then reports. After stop it reads 0, and a
    // second stop does nothing.
    server.start(true, 0);
    EXPECT_GT(server.getPort(), 0);
    server.handleMessage(R"({"method":"set","keyword":"store/a","value":1})");
    context->work([](EntityContext&) {});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], R"({"event":"changed","keyword":"store/a","value":1})");
    server.stop();
    EXPECT_EQ(server.getPort(), 0);
    server.stop();
    context->stop();
}

}  // namespace
