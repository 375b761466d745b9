// Event records and variants: alternative order, value semantics.
#include <gtest/gtest.h>

#include <type_traits>

#include "lumeko/devices/WsAction.h"

using namespace lumeko::devices;

// Each static_assert pins an event record to its index in WsClientAction or WsServerAction, so
// code that matches events by position keeps working; reordering or inserting an alternative
// breaks compilation here instead of misrouting events at run time. Index 0 of either variant is
// left unchecked.
TEST(EventRecords, VariantAlternativesKeepTheirOrder) {
    static_assert(std::is_same_v<std::variant_alternative_t<1, WsClientAction>, WsActionWebsocketConnected>);
    static_assert(std::is_same_v<std::variant_alternative_t<2, WsClientAction>, WsActionWebsocketClosed>);
    static_assert(std::is_same_v<std::variant_alternative_t<3, WsClientAction>, WsActionWebsocketFailed>);
    static_assert(std::is_same_v<std::variant_alternative_t<4, WsClientAction>, WsActionWebsocketMessageReceived>);
    static_assert(std::is_same_v<std::variant_alternative_t<1, WsServerAction>, WsActionWebsocketClientMessageReceived>);
    static_assert(std::is_same_v<std::variant_alternative_t<2, WsServerAction>, WsActionWebsocketClientConnected>);
    static_assert(std::is_same_v<std::variant_alternative_t<3, WsServerAction>, WsActionWebsocketClientClosed>);
    static_assert(std::is_same_v<std::variant_alternative_t<4, WsServerAction>, WsActionWebsocketClientFailed>);
    static_assert(std::is_same_v<std::variant_alternative_t<5, WsServerAction>, WsActionWebsocketClientProtocolRequest>);
    static_assert(std::is_same_v<std::variant_alternative_t<6, WsServerAction>, WsActionWebsocketListeningStarted>);
    // The size check catches an alternative appended at the end, which the index checks alone
    // would let through; SUCCEED only records that the test ran, since every check happens at
    // compile time.
    static_assert(std::variant_size_v<WsClientAction> == 5 && std::variant_size_v<WsServerAction> == 7);
    SUCCEED();
}

// Both move construction and move assignment must leave the source's strings and vector empty; a
// record whose moves fell back to copying would keep its contents and fail here.
TEST(EventRecords, MovingLeavesTheSourceEmpty) {
    WsActionWebsocketClientProtocolRequest request{"1.2.3.4:5", {"a", "b"}};
    WsActionWebsocketClientProtocolRequest moved = std::move(request);
    EXPECT_TRUE(request.id.empty());
    EXPECT_TRUE(request.protocols.empty());
    EXPECT_EQ(moved.protocols, (std::vector<std::string>{"a", "b"}));

    WsActionWebsocketConnected connected{"127.0.0.1", "127.0.0.2"};
    WsActionWebsocketConnected target;
    target = std::move(connected);
    EXPECT_TRUE(connected.local.empty() && connected.remote.empty());
    EXPECT_EQ(target.remote, "127.0.0.2");
}
