// Quintor drivers: the editor's set-up (init, setName, setPhysicalDeviceId), the model table and
// signals from the driver's thread.
#include "lumeko/devices/Quintor.h"

#include <unistd.h>

#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>

#include "Waiter.h"

using namespace lumeko::devices;
using lumekolink::quintor::Model;

namespace {

// Makes the same three set-up calls as the editor. The process id in the physical device id gives
// each test process its own id.
std::unique_ptr<Quintor> makeDriver(Model model, const std::string& tag)
{
    auto d = std::make_unique<Quintor>(boost::uuids::random_generator()());
    d->init(model);
    d->setName("Q");
    d->setPhysicalDeviceId(tag + " " + std::to_string(::getpid()) + "._lumekolink._tcp.local");
    return d;
}

}  // namespace

TEST(Quintor, ModelTable)
{
    struct Case {
        Model model;
        int channels;
    };
    // Gives the expected channel count for each model. Every case also expects no AES inputs,
    // eight Dante inputs, no failover and four source selections on the last channel (channels -
    // 1).
    for (const Case c : {Case{Model::YB60_8, 8}, Case{Model::YB60_4, 4}, Case{Model::YB30_8, 8},
                         Case{Model::YB30_4, 4}, Case{Model::YB15_4, 4}}) {
        auto d = makeDriver(c.model, "model " + std::to_string(static_cast<int>(c.model)));
        EXPECT_EQ(d->getChannelCount(), c.channels);
        EXPECT_EQ(d->getSelectedAnalogInputs(0).size(), static_cast<std::size_t>(c.channels));
        EXPECT_TRUE(d->getSelectedAesInputs(0).empty());
        EXPECT_EQ(d->getSelectedDanteInputs(0).size(), 8u);
        EXPECT_FALSE(d->isFailoverConfigSupported());
        EXPECT_EQ(d->getChannelSettingSourceSettingSelectionVector(c.channels - 1, 0).size(), 4u);
    }
}

TEST(Quintor, UnknownModelIsRefused)
{
    Quintor d{boost::uuids::random_generator()()};
    // 0 and 6 lie just outside the enum's values 1 to 5, so both ends of the table are probed.
    // After the refused calls, the channel count is still 0.
    EXPECT_THROW(d.init(static_cast<Model>(0)), std::invalid_argument);
    EXPECT_THROW(d.init(static_cast<Model>(6)), std::invalid_argument);
    EXPECT_EQ(d.getChannelCount(), 0);
}

TEST(Quintor, IdentityFromTheSetUp)
{
    const auto id = boost::uuids::random_generator()();
    Quintor d(id);
    d.init(Model::YB30_8);
    d.setName("Front fill");
    d.setPhysicalDeviceId("FF._lumekolink._tcp.local");
    EXPECT_EQ(d.getId(), id);
    EXPECT_EQ(d.getName(), "Front fill");
    EXPECT_EQ(d.getPhysicalDeviceId(), "FF._lumekolink._tcp.local");
}

TEST(Quintor, OnlineAndClearedSelectionsSignalledFromTheDriverThread)
{
    auto d = makeDriver(Model::YB30_8, "signals");
    Recorder<int> states;
    Recorder<int> selections;
    // Each Recorder also notes the thread a handler ran on. The scoped connections end the
    // subscriptions even if an assertion returns early.
    boost::signals2::scoped_connection s =
        d->onDeviceStateChanged([&](common::State st, const std::string&, float) { states.add(static_cast<int>(st)); });
    boost::signals2::scoped_connection c =
        d->onChannelSettingSourceSettingSelectionChanged(5, [&] { selections.add(5); });
    // What the editor does when it creates the driver: clear the channel's source selection.
    auto v = d->getChannelSettingSourceSettingSelectionVector(5, 0);
    v.assign(v.size(), false);
    d->setChannelSettingSourceSettingSelectionVector(5, 0, v);
    d->goOnline(false);
    ASSERT_TRUE(selections.waitForCount(1));
    // Waits until the last recorded state is 5, the value the online sequence is expected to end
    // on.
    ASSERT_TRUE(states.waitUntil([](const auto& e) { return !e.empty() && e.back() == 5; }));
    EXPECT_EQ(d->getChannelSettingSourceSettingSelectionVector(5, 0), std::vector<bool>(4, false));
    // Every signal must have come from a thread other than the test's own thread.
    for (const auto& t : selections.threads())
        EXPECT_NE(t, std::this_thread::get_id());
    for (const auto& t : states.threads())
        EXPECT_NE(t, std::this_thread::get_id());
    // The handlers capture the local recorders by reference, so they are disconnected before the
    // driver is drained.
    s.disconnect();
    c.disconnect();
    drain(*d);
}
