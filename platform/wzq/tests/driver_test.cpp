// WZQ drivers on the simulated amplifier: set-up through the driver object, state walk, change
// signals from the driver's thread, state kept per service name, meters, and the editor's locking.
#include "lumeko/devices/ulmex/wzq/WZQLumekoDevice.h"

#include <atomic>
#include <future>
#include <unistd.h>

#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>

#include "Waiter.h"
#include "lumeko/devices/testing/SimulatedAmplifiers.h"
#include "lumeko/devices/ulmex/UlmexService.h"

using namespace lumeko::devices;
using lumeko::devices::common::State;
using ulmex::UlmexService;
using ulmex::wzq::OcaWZQDevice;
using ulmex::wzq::WZQLumekoDevice;

namespace {

// A unique service name per test, so tests never share an amplifier by accident.
std::string serviceName(const std::string& tag)
{
    // The simulated amplifier is found by this name (see StateIsKeptPerServiceNameForTheProcess),
    // so the process id and test name in it keep runs and tests apart.
    return tag + "-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "._wzq._udp.local.";
}

// The editor's set-up order: name, model number, service name, service.
std::unique_ptr<WZQLumekoDevice> makeDriver(const std::string& service, std::uint8_t model = 2)
{
    auto device = std::make_unique<WZQLumekoDevice>(boost::uuids::random_generator()());
    device->getDriver()->setDeviceName("Amp");
    // The default model 2 gives 8 channels, each with 8 analog and 8 Dante inputs, as ModelTable
    // checks.
    device->getDriver()->setModel(model);
    device->getDriver()->setServiceName(service);
    device->getDriver()->setUlmexService(UlmexService::getInstance());
    return device;
}

struct StateEvent {
    State state;
    std::string text;
    float progress;
};

}  // namespace

TEST(WzqDriver, ModelTable)
{
    struct Case {
        std::uint8_t model;
        int channels, analog, aes, dante;
        bool failover;
    };
    const Case cases[] = {{1, 4, 4, 0, 8, false}, {2, 8, 8, 0, 8, false}, {3, 4, 4, 0, 8, false},
                          {4, 4, 4, 4, 8, true},  {5, 4, 4, 0, 8, false}, {6, 4, 4, 4, 8, true}};
    // Each row builds a fresh driver and reads the table back through the device. Input counts
    // show up as the length of channel 0's selection vectors.
    for (const Case& c : cases) {
        auto d = makeDriver(serviceName("model" + std::to_string(c.model)), c.model);
        EXPECT_EQ(d->getChannelCount(), c.channels);
        EXPECT_EQ(d->getSelectedAnalogInputs(0).size(), static_cast<std::size_t>(c.analog));
        EXPECT_EQ(d->getSelectedAesInputs(0).size(), static_cast<std::size_t>(c.aes));
        // Uses the last channel, index channels - 1, to check that the highest valid channel also
        // has 8 Dante inputs.
        EXPECT_EQ(d->getSelectedDanteInputs(c.channels - 1).size(), static_cast<std::size_t>(c.dante));
        EXPECT_EQ(d->isFailoverConfigSupported(), c.failover);
        EXPECT_EQ(d->getDriver()->getModel(), c.model);
    }
    // 0 and 7 lie just outside the numbered rows 1 to 6.
    EXPECT_EQ(WZQLumekoDevice::findModel(0), nullptr);
    EXPECT_EQ(WZQLumekoDevice::findModel(7), nullptr);
}

TEST(WzqDriver, SetUpHandsOverNameModelServiceAndHooks)
{
    auto& service = UlmexService::getInstance();
    // Called twice on purpose: the second registration must be accepted.
    OcaWZQDevice::registerDeviceHooks(service);
    OcaWZQDevice::registerDeviceHooks(service);
    EXPECT_TRUE(service.hasDeviceHooks("wzq"));

    const auto name = serviceName("setup");
    auto d = makeDriver(name);
    EXPECT_EQ(d->getName(), "Amp");
    EXPECT_EQ(d->getPhysicalDeviceId(), name);
    EXPECT_EQ(d->getDriver()->getUlmexService(), &service);
    // getDriver hands out the same shared object each time, not a new one.
    EXPECT_EQ(d->getDriver(), d->getDriver());
}

TEST(WzqDriver, ClearErrorsForBadInput)
{
    // This device was never given a model. State calls throw logic_error, and channel calls throw
    // out_of_range because its channel count is zero.
    auto bare = std::make_unique<WZQLumekoDevice>(boost::uuids::random_generator()());
    EXPECT_THROW(bare->getIsPowered(), std::logic_error);
    EXPECT_THROW(bare->goOnline(), std::logic_error);
    EXPECT_THROW(bare->getDriver()->setModel(0), std::invalid_argument);
    EXPECT_THROW(bare->getDriver()->setModel(200), std::invalid_argument);
    EXPECT_THROW(bare->onUserMuteChanged(0, [] {}), std::out_of_range);  // no model: no channels

    auto d = makeDriver(serviceName("bad"), 1);  // 4 channels, no failover
    // With 4 channels the valid indexes are 0 to 3, so 4, -1 and Dante channel 9 are refused.
    EXPECT_THROW(d->getUserMute(4), std::out_of_range);
    EXPECT_THROW(d->setUserMute(-1, true), std::out_of_range);
    EXPECT_THROW(d->getSelectedDanteInputs(9), std::out_of_range);
    // Source selector 1 is refused on a model without failover, and selector 2 is refused too.
    EXPECT_THROW(d->getChannelSettingSourceSettingSelectionVector(0, 1), std::out_of_range);
    EXPECT_THROW(d->getChannelSettingSourceSettingSelectionVector(0, 2), std::out_of_range);
    EXPECT_THROW(d->onChannelSettingSourceSettingSelectionChanged(4, [] {}), std::out_of_range);
    // loadSpeakerSetting reports a bad channel by returning false, not by throwing.
    EXPECT_FALSE(d->loadSpeakerSetting(4, {}));

    // The driver object outliving its device refuses further set-up.
    auto driver = d->getDriver();
    // Destroying the device calls detach, so the driver object it handed out now throws from
    // owner().
    d.reset();
    EXPECT_THROW(driver->setDeviceName("x"), std::logic_error);
}

TEST(WzqDriver, GoOnlineWalksUpToOnlineOnTheDriverThread)
{
    auto d = makeDriver(serviceName("online"));
    Recorder<StateEvent> states;
    boost::signals2::scoped_connection c = d->onDeviceStateChanged([&](State s, const std::string& text, float p) { states.add({s, text, p}); });
    d->goOnline(false);
    ASSERT_TRUE(states.waitUntil([](const auto& e) { return !e.empty() && e.back().state == State::Online; }));
    const auto events = states.events();
    ASSERT_GE(events.size(), 3u);  // a few progress steps
    for (std::size_t i = 1; i < events.size(); ++i) {
        // Each step moves to a higher state and never lowers the progress; the last step is state
        // 5 at progress 1.0.
        EXPECT_LT(static_cast<int>(events[i - 1].state), static_cast<int>(events[i].state));
        EXPECT_LE(events[i - 1].progress, events[i].progress);
    }
    EXPECT_EQ(static_cast<int>(events.back().state), 5);
    EXPECT_EQ(events.back().progress, 1.0f);
    EXPECT_EQ(d->getState(), State::Online);
    // No state signal may come from the test's thread: all of them are delivered by the driver's
    // own thread.
    for (const auto& t : states.threads())
        EXPECT_NE(t, std::this_thread::get_id());

    d->goOffline();
    ASSERT_TRUE(states.waitUntil([](const auto& e) { return e.back().state == State::Offline; }));
    EXPECT_EQ(d->getState(), State::Offline);
    // Disconnect before draining, so nothing recorded after this point touches states once the
    // test ends.
    c.disconnect();
    drain(*d);
}

TEST(WzqDriver, ALaterRequestTakesOverTheWalk)
{
    auto d = makeDriver(serviceName("cancel"));
    Recorder<StateEvent> states;
    boost::signals2::scoped_connection c = d->onDeviceStateChanged([&](State s, const std::string& text, float p) { states.add({s, text, p}); });
    d->goOnline();
    d->goOffline();
    d->goOnline(true);  // the first walk and the offline request are dropped
    ASSERT_TRUE(states.waitUntil([](const auto& e) { return !e.empty() && e.back().state == State::Online; }));
    const auto events = states.events();
    // The cancelled walk never reached online before the second one started.
    std::size_t onlines = 0;
    for (const auto& e : events)
        onlines += e.state == State::Online;
    // Counts Online events instead of checking their order: a count of 1 shows the dropped walk
    // ended before it got there.
    EXPECT_EQ(onlines, 1u);
    c.disconnect();
    drain(*d);
}

TEST(WzqDriver, ChangesAreSignalledFromTheDriverThreadAndGettersSeeThem)
{
    auto d = makeDriver(serviceName("signals"), 4);  // WZQ10: 4 channels, failover
    Recorder<std::string> events;
    std::vector<boost::signals2::scoped_connection> cs;
    // Each handler reads the value back with a getter, so the recorded text proves the getter
    // already sees the change when the signal arrives.
    cs.emplace_back(d->onIsPoweredChanged([&] { events.add("power=" + std::to_string(d->getIsPowered())); }));
    for (int ch = 0; ch < 4; ++ch) {
        cs.emplace_back(d->onUserMuteChanged(ch, [&, ch] {
            events.add("mute" + std::to_string(ch) + "=" + std::to_string(d->getUserMute(ch)));
        }));
        cs.emplace_back(d->onChannelSettingSourceSettingSelectionChanged(ch, [&, ch] {
            events.add("selection" + std::to_string(ch) + " aes0=" + std::to_string(d->getSelectedAesInputs(ch)[0]) +
                       " src1=" + std::to_string(d->getChannelSettingSourceSettingSelectionVector(ch, 1)[3]));
        }));
    }
    const bool wasPowered = d->getIsPowered();
    // Flipping the current power state makes a change certain, whatever the simulated amplifier
    // started with.
    d->setIsPowered(!wasPowered);
    d->setUserMute(2, true);
    // An AES selection and a selector-1 change both fire the per-channel selection signal. Channel
    // 1's selector-1 entry 3 stays false, giving "src1=0". Channel 3's AES input 0 stays false,
    // giving "aes0=0".
    d->setSelectedAesInputs(1, {true, false, false, false});
    d->setChannelSettingSourceSettingSelectionVector(3, 1, {false, false, false, true});
    // The four signals arrive in the order of the four calls.
    ASSERT_TRUE(events.waitForCount(4));
    const auto e = events.events();
    EXPECT_EQ(e[0], "power=" + std::to_string(!wasPowered));
    EXPECT_EQ(e[1], "mute2=1");
    EXPECT_EQ(e[2], "selection1 aes0=1 src1=0");
    EXPECT_EQ(e[3], "selection3 aes0=0 src1=1");
    for (const auto& t : events.threads())
        EXPECT_NE(t, std::this_thread::get_id());
    // Channel 1 was never muted: a change on channel 2 touches no other channel.
    EXPECT_FALSE(d->getUserMute(1));
    for (auto& c : cs)
        c.disconnect();
    drain(*d);
}

TEST(WzqDriver, UnchangedValuesSignalNothingButChangesDo)
{
    auto d = makeDriver(serviceName("nochange"));
    Recorder<int> mutes;
    boost::signals2::scoped_connection c = d->onUserMuteChanged(0, [&] { mutes.add(0); });
    d->setUserMute(0, false);  // already false
    d->setUserMute(0, true);
    ASSERT_TRUE(mutes.waitForCount(1));
    d->setUserMute(0, false);
    ASSERT_TRUE(mutes.waitForCount(2));
    c.disconnect();
    drain(*d);
    // Counted after drain, so a signal for the no-op call would already have arrived. Exactly two
    // means that call signalled nothing.
    EXPECT_EQ(mutes.events().size(), 2u);
}

TEST(WzqDriver, SelectionsAreFittedToTheDevice)
{
    auto d = makeDriver(serviceName("fit"), 2);  // 8 analog inputs per channel
    // Twelve entries on an 8-input channel keep the first 8. Two entries are padded with false to
    // 8. An empty vector becomes 8 false.
    d->setSelectedAnalogInputs(0, std::vector<bool>(12, true));
    EXPECT_EQ(d->getSelectedAnalogInputs(0), std::vector<bool>(8, true));
    d->setSelectedAnalogInputs(0, {false, true});
    std::vector<bool> expected(8, false);
    expected[1] = true;
    EXPECT_EQ(d->getSelectedAnalogInputs(0), expected);
    d->setSelectedDanteInputs(5, {});
    EXPECT_EQ(d->getSelectedDanteInputs(5), std::vector<bool>(8, false));
}

TEST(WzqDriver, StateIsKeptPerServiceNameForTheProcess)
{
    const auto name = serviceName("kept");
    {
        // The first driver sets channel 2's mute and channel 0's Dante input 2, then is destroyed
        // at the closing brace.
        auto first = makeDriver(name);
        first->setUserMute(2, true);
        first->setSelectedDanteInputs(0, {false, false, true});
    }  // the driver is gone; the amplifier stays
    // A new driver with the same service name sees those values; one with another name starts from
    // the defaults.
    auto second = makeDriver(name);
    EXPECT_TRUE(second->getUserMute(2));
    EXPECT_TRUE(second->getSelectedDanteInputs(0)[2]);
    auto other = makeDriver(serviceName("other"));
    EXPECT_FALSE(other->getUserMute(2));
}

TEST(WzqDriver, GainReductionsMoveWhileOnlineAndPowered)
{
    auto d = makeDriver(serviceName("meters"), 3);  // 4 channels
    // Powered before going online, because the meters move only while the device is both online
    // and powered.
    d->setIsPowered(true);
    Recorder<std::vector<float>> meters;
    boost::signals2::scoped_connection c = d->onSupermeterChanged([&] { meters.add(d->getGainReductionPeak()); });
    Recorder<StateEvent> states;
    boost::signals2::scoped_connection s = d->onDeviceStateChanged([&](State st, const std::string& t, float p) { states.add({st, t, p}); });
    d->goOnline();
    ASSERT_TRUE(meters.waitForCount(3));
    const auto readings = meters.events();
    for (const auto& r : readings)
        EXPECT_EQ(r.size(), 4u);
    // The first and third readings differ, which shows the values move over time.
    EXPECT_NE(readings[0], readings[2]);
    EXPECT_EQ(d->getGainReductionRms().size(), 4u);
    EXPECT_EQ(d->getGainReductionAmp().size(), 4u);

    // Powered off, the meters fall to zero and are signalled once more.
    d->setIsPowered(false);
    // Waits for a last reading of four zeros after power-off.
    ASSERT_TRUE(meters.waitUntil([](const auto& e) { return e.back() == std::vector<float>(4, 0.0f); }));
    c.disconnect();
    s.disconnect();
    drain(*d);
}

TEST(WzqDriver, LoadSpeakerSetting)
{
    auto d = makeDriver(serviceName("setting"));
    lumeko::common::SpeakerSetting s;
    // A default-constructed setting is accepted. Channel 7 is the last of model 2's 8 channels.
    EXPECT_TRUE(d->loadSpeakerSetting(0, s));
    s.firs.emplace_back();
    s.eqs.push_back({});
    EXPECT_TRUE(d->loadSpeakerSetting(7, s));
    struct Case {
        const char* what;
        std::function<void(lumeko::common::SpeakerSetting&)> spoil;
    };
    const Case cases[] = {
        {"xover code", [](auto& x) { x.hiPass.type = 28; }},
        {"delay unit", [](auto& x) { x.delay.unit = 8; }},
        {"eq type", [](auto& x) { x.eqs[0].type = 6; }},
        {"limiter eq type", [](auto& x) { x.peakLimiter.eqs.push_back({}); x.peakLimiter.eqs[0].type = 3; }},
        {"empty fir", [](auto& x) { x.firs[0].coefficients.clear(); }},
        {"two firs", [](auto& x) { x.firs.emplace_back(); }},
    };
    for (const Case& c : cases) {
        // Each case spoils a copy of the valid setting, so only one field is wrong per check.
        auto bad = s;
        c.spoil(bad);
        EXPECT_FALSE(d->loadSpeakerSetting(1, bad)) << c.what;
    }
}

TEST(WzqDriver, DroppingADriverWithSignalsPendingIsSafe)
{
    const auto name = serviceName("drop");
    auto calls = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 20; ++i) {
        auto d = makeDriver(name);
        // The connection object is dropped, and the handler holds calls by shared pointer, so a
        // signal delivered after the loop still finds a live counter.
        d->onUserMuteChanged(0, [calls] { ++*calls; });  // left connected on purpose
        d->setUserMute(0, i % 2 == 0);
        d->goOnline();
        d.reset();  // signals may still be queued on the amplifier's thread
    }
    // A last driver sees its own signal: the queue went past the dropped drivers' work.
    auto last = makeDriver(name);
    Recorder<int> done;
    boost::signals2::scoped_connection c = last->onUserMuteChanged(1, [&] { done.add(1); });
    // The loop never touches channel 1, so this toggle is a certain change.
    last->setUserMute(1, !last->getUserMute(1));
    EXPECT_TRUE(done.waitForCount(1));
    c.disconnect();
    drain(*last);
}

// The editor's pattern: one recursive mutex guards its records; handlers take it on the driver's
// thread and call getters under it, while the caller's thread holds it and calls getters and
// setters (and takes the device offline) under it too. Each round waits, mutex held, until a
// handler is blocked on that mutex, then keeps calling the driver.
TEST(WzqDriver, NoDeadlockWhenHandlersTakeTheCallersMutex)
{
    // Runs on its own thread, so the main thread can give up after a timeout instead of hanging.
    auto run = std::async(std::launch::async, [] {
        std::recursive_mutex deviceMutex;
        auto d = makeDriver(serviceName("editor"), 6);  // WZQ20: failover supported
        std::atomic<int> entering{0};
        std::atomic<int> handled{0};
        // entering counts a handler before it takes deviceMutex, and handled counts it after its
        // body. So entering above handled means a handler is waiting for the mutex or holding it.
        const auto handler = [&](const std::function<void()>& body) {
            return [&, body] {
                ++entering;
                std::lock_guard l(deviceMutex);
                body();
                ++handled;
            };
        };
        std::vector<boost::signals2::connection> cs;
        {
            // Connects under the mutex, as the editor does.
            std::lock_guard lock(deviceMutex);
            cs.push_back(d->onDeviceStateChanged(
                [&](State, const std::string&, float) { handler([&] { (void)d->getIsPowered(); })(); }));
            cs.push_back(d->onIsPoweredChanged(handler([&] { (void)d->getIsPowered(); })));
            cs.push_back(d->onSupermeterChanged(handler([&] {
                (void)d->getGainReductionPeak();
                (void)d->getGainReductionRms();
                (void)d->getGainReductionAmp();
            })));
            for (int ch = 0; ch < d->getChannelCount(); ++ch) {
                cs.push_back(d->onUserMuteChanged(ch, handler([&, ch] { (void)d->getUserMute(ch); })));
                cs.push_back(d->onChannelSettingSourceSettingSelectionChanged(ch, handler([&, ch] {
                    (void)d->getSelectedAnalogInputs(ch);
                    (void)d->getSelectedAesInputs(ch);
                    (void)d->getSelectedDanteInputs(ch);
                })));
            }
        }
        d->goOnline();
        for (int round = 0; round < 20; ++round) {
            int blocked;
            {
                std::lock_guard lock(deviceMutex);
                // The mute toggle queues a signal whose handler will block on deviceMutex, which
                // this thread holds.
                d->setUserMute(round % 4, !d->getUserMute(round % 4));
                // Wait until a handler waits for the mutex this thread holds (none can finish meanwhile).
                while (entering == handled)
                    std::this_thread::yield();
                // handled cannot rise while this thread holds the mutex, so this snapshot marks
                // the round.
                blocked = handled;
                // From here on, any driver call that needed the driver thread to finish its
                // handler would deadlock; the 60-second limit turns that into a failure.
                d->setIsPowered(round % 2 == 0);
                for (int ch = 0; ch < d->getChannelCount(); ++ch) {
                    auto v = d->getChannelSettingSourceSettingSelectionVector(ch, 0);
                    v.assign(v.size(), round % 3 == 0);
                    d->setChannelSettingSourceSettingSelectionVector(ch, 0, v);
                    // Selector 1 is set only where failover is supported; model 6 supports it.
                    if (d->isFailoverConfigSupported())
                        d->setChannelSettingSourceSettingSelectionVector(ch, 1, v);
                    (void)d->getUserMute(ch);
                    (void)d->getSelectedDanteInputs(ch);
                    (void)d->getGainReductionPeak();
                }
            }
            // Let the waiting handler through before the next round.
            while (handled == blocked)
                std::this_thread::yield();
        }
        {
            std::lock_guard lock(deviceMutex);  // destroyDriver: offline and disconnect under the mutex
            d->goOffline();
            for (auto& c : cs)
                c.disconnect();
        }
        drain(*d);  // a handler still waiting for the mutex has finished
        return std::pair<int, int>(entering.load(), handled.load());
    });
    if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "deadlock: the editor's locking pattern did not finish";
        std::_Exit(1);  // the stuck threads cannot be joined
    }
    const auto [entering, handled] = run.get();
    // At least one handler got through in each round, and every handler that entered finished.
    EXPECT_GE(handled, 20);
    EXPECT_EQ(handled, entering);
}

// Synchronous signals: what a call changes is signalled inside the call, on the caller's thread;
// only goOnline's later steps come from the amplifier's thread.
TEST(WzqDriver, SynchronousSignalsFireInsideTheCall)
{
    struct Mode {
        // setSynchronousSignals is switched back off in the destructor, even if an assertion
        // returns early.
        Mode() { lumeko::devices::testing::setSynchronousSignals(true); }
        ~Mode() { lumeko::devices::testing::setSynchronousSignals(false); }
    } mode;
    auto d = makeDriver(serviceName("sync"), 6);  // WZQ20: failover supported
    Recorder<std::string> seen;
    std::vector<boost::signals2::scoped_connection> cs;
    cs.emplace_back(d->onIsPoweredChanged([&] { seen.add("power " + std::to_string(d->getIsPowered())); }));
    cs.emplace_back(d->onUserMuteChanged(1, [&] { seen.add("mute 1"); }));
    cs.emplace_back(d->onChannelSettingSourceSettingSelectionChanged(2, [&] { seen.add("selection 2"); }));
    cs.emplace_back(d->onDeviceStateChanged(
        [&](State s, const std::string&, float) { seen.add("state " + std::to_string(static_cast<int>(s))); }));
    const auto caller = std::this_thread::get_id();

    const bool powered = d->getIsPowered();
    d->setIsPowered(!powered);
    d->setIsPowered(!powered);  // no change, no signal
    d->setUserMute(1, !d->getUserMute(1));
    // A one-entry selection is padded to the channel's length and counts as a change, signalled as
    // "selection 2". The following selector-1 change signals it a second time.
    d->setSelectedDanteInputs(2, {true});
    d->setChannelSettingSourceSettingSelectionVector(2, 1, {true, true, true, true});
    d->goOffline();  // already offline: nothing to report
    // Only goOnline's first step, state 1, is reported inside the call.
    d->goOnline();
    const auto synchronous = seen.events();
    EXPECT_EQ(synchronous, (std::vector<std::string>{"power " + std::to_string(!powered), "mute 1", "selection 2",
                                                     "selection 2", "state 1"}));
    // Every event so far ran on the calling thread.
    for (const auto& thread : seen.threads())
        EXPECT_EQ(thread, caller);

    // The rest of the walk comes from the amplifier's thread; goOffline reports inside the call.
    ASSERT_TRUE(seen.waitUntil([](const auto& e) { return e.back() == "state 5"; }));
    const std::size_t walked = seen.events().size();
    // The later steps, up to state 5, arrive from the amplifier's thread.
    EXPECT_NE(seen.threads().back(), caller);
    d->goOffline();
    // Exactly one more event, state 0, is delivered inside goOffline on the caller's thread.
    EXPECT_EQ(seen.events().size(), walked + 1);
    EXPECT_EQ(seen.events().back(), "state 0");
    EXPECT_EQ(seen.threads().back(), caller);
    // Clearing the scoped connections disconnects every handler before the mode is switched off
    // and the queue is drained.
    cs.clear();
    lumeko::devices::testing::setSynchronousSignals(false);
    drain(*d);
}

TEST(WzqDriver, HandlerMayCallSettersOfItsDriver)
{
    auto d = makeDriver(serviceName("reentrant"));
    Recorder<bool> mutes;
    // The power handler calls a setter of the same driver. The mute handler must then see a mute
    // equal to the new power state.
    boost::signals2::scoped_connection c1 = d->onIsPoweredChanged([&] { d->setUserMute(0, d->getIsPowered()); });
    boost::signals2::scoped_connection c2 = d->onUserMuteChanged(0, [&] { mutes.add(d->getUserMute(0)); });
    d->setIsPowered(!d->getIsPowered());
    ASSERT_TRUE(mutes.waitForCount(1));
    EXPECT_EQ(mutes.events()[0], d->getIsPowered());
    c1.disconnect();
    c2.disconnect();
    drain(*d);
}
