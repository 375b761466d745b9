// The device setting's defaults are what the editor's conversion starts from.
#include "lumeko/common/SpeakerSetting.h"

#include <gtest/gtest.h>

using namespace lumeko::common;

// Pins the default of each field that a default-built SpeakerSetting starts with.
TEST(SpeakerSetting, DefaultsOfTheWrittenFields)
{
    const SpeakerSetting s;
    EXPECT_EQ(s.trim, 0.0f);
    EXPECT_FALSE(s.polarityInverted);
    // Both limiters start bypassed, and the peak limiter's own EQ list starts empty.
    EXPECT_TRUE(s.peakLimiter.bypass);
    EXPECT_EQ(s.peakLimiter.threshold, 40.0f);
    EXPECT_EQ(s.peakLimiter.attack, 100.0f);
    EXPECT_EQ(s.peakLimiter.release, 0.0f);
    EXPECT_TRUE(s.peakLimiter.eqs.empty());
    EXPECT_TRUE(s.rmsLimiter.bypass);
    EXPECT_EQ(s.rmsLimiter.threshold, 0.0f);
    EXPECT_EQ(s.rmsLimiter.attack, 0.0f);
    EXPECT_EQ(s.rmsLimiter.release, 0.0f);
    EXPECT_EQ(s.hiPass.type, 0);
    EXPECT_EQ(s.hiPass.frequency, 20.0);
    EXPECT_EQ(s.loPass.type, 0);
    EXPECT_EQ(s.loPass.frequency, 20000.0);
    EXPECT_TRUE(s.delay.bypass);
    EXPECT_EQ(s.delay.value, 0.0f);
    // The delay's unit defaults to the number 1, not 0.
    EXPECT_EQ(s.delay.unit, 1);
    EXPECT_EQ(s.name, "linear");
    EXPECT_TRUE(s.eqs.empty());
    EXPECT_TRUE(s.firs.empty());
}

// Pins the ProtectionSetting defaults field by field.
TEST(SpeakerSetting, ProtectionDefaultsInOrder)
{
    const ProtectionSetting p;
    EXPECT_TRUE(p.bypass);
    EXPECT_EQ(p.rvc, 0.1f);
    EXPECT_EQ(p.cvc, 50000.0f);
    EXPECT_EQ(p.rm, 0.1f);
    EXPECT_EQ(p.cm, 50000.0f);
    EXPECT_EQ(p.z, 20.0f);
    EXPECT_EQ(p.brms, 2.0f);
    EXPECT_EQ(p.ctime, 10000);
    EXPECT_EQ(p.atime, 10000);
    EXPECT_EQ(p.rtime, 1);
    EXPECT_EQ(p.tmax, 552);
    EXPECT_EQ(p.twall, 0);
    EXPECT_EQ(p.tknee, 0);
}

// A new EqEntry has frequency 20 and q 0.707; every other number is zero.
TEST(SpeakerSetting, NewEqEntry)
{
    const EqEntry e;
    EXPECT_EQ(e.type, 0);
    EXPECT_EQ(e.frequency, 20.0);
    EXPECT_EQ(e.gain, 0.0);
    EXPECT_EQ(e.q, 0.707);
    EXPECT_EQ(e.slope, 0);
    EXPECT_EQ(e.bandwidth, 0.0);
    EXPECT_EQ(e.order, 0);
}

// A default FirEntry is bypassed and carries pass-through coefficients for its order.
TEST(SpeakerSetting, NewFirEntryIsAPassThroughImpulse)
{
    const FirEntry f;
    EXPECT_TRUE(f.bypass);
    EXPECT_EQ(f.order, 512);
    EXPECT_EQ(f.type, 255);
    EXPECT_EQ(f.name, "FIR-Filter=Thru");
    EXPECT_EQ(f.slope, 0.0f);
    EXPECT_EQ(f.fHP, 1600.0f);
    EXPECT_EQ(f.fLP, 16000.0f);
    EXPECT_EQ(f.sampleRate, 48000.0f);
    // There are 513 taps because passThrough makes order + 1 of them, and the order is 512.
    ASSERT_EQ(f.coefficients.size(), 513u);
    EXPECT_EQ(f.coefficients[0], 1.0);
    // Every tap after the first must be zero; ASSERT stops at the first wrong index, which << i
    // reports.
    for (std::size_t i = 1; i < f.coefficients.size(); ++i)
        ASSERT_EQ(f.coefficients[i], 0.0) << i;
}

TEST(SpeakerSetting, PassThroughOfOtherOrders)
{
    // Order 0 still yields one tap, the unit impulse.
    EXPECT_EQ(FirEntry::passThrough(0), std::vector<double>{1.0});
    EXPECT_EQ(FirEntry::passThrough(2), (std::vector<double>{1.0, 0.0, 0.0}));
    // A negative order is refused before any vector is sized.
    EXPECT_THROW(FirEntry::passThrough(-1), std::invalid_argument);
}

TEST(SpeakerSetting, XOverIsActiveUnlessThru)
{
    struct Case {
        std::int32_t type;
        bool active;
    };
    // Only the thru type makes a crossover inactive; the other types listed here all count as
    // active.
    for (const Case c : {Case{XO_SLOPE_THRU, false}, Case{XO_SLOPE_06_DB, true},
                         Case{XO_SLOPE_24_DB_LINKW_RILEY, true}, Case{XO_SLOPE_36_DB_LINKW_RILEY, true}}) {
        EXPECT_EQ(is_xover_active(XOver{c.type, 100.0}), c.active) << c.type;
    }
    // Pins the numeric values of two slope constants, which do not follow the order of their
    // names.
    EXPECT_EQ(XO_SLOPE_36_DB_LINKW_RILEY, 27);
    EXPECT_EQ(XO_SLOPE_48_DB_LINKW_RILEY, 26);
}
