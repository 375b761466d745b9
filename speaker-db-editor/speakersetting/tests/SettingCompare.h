// Field-by-field comparison of two device settings, for tests.
#pragma once

#include <lumeko/common/SpeakerSetting.h>

#include <gtest/gtest.h>

namespace samples {

// Every field is compared with exact equality, doubles included, so the tests rely on values
// passing through unrounded. EXPECT rather than ASSERT reports every differing field, not just the
// first.
inline void expectSameEq(const lumeko::common::EqEntry& a, const lumeko::common::EqEntry& b)
{
    EXPECT_EQ(a.bypass, b.bypass);
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.frequency, b.frequency);
    EXPECT_EQ(a.gain, b.gain);
    EXPECT_EQ(a.q, b.q);
    EXPECT_EQ(a.slope, b.slope);
    EXPECT_EQ(a.bandwidth, b.bandwidth);
    EXPECT_EQ(a.order, b.order);
}

inline void expectSameEqs(const std::vector<lumeko::common::EqEntry>& a,
                          const std::vector<lumeko::common::EqEntry>& b)
{
    // A fatal failure here returns only from this helper. It keeps the loop from indexing past the
    // shorter vector, and the caller's later checks still run.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Tags any failure inside expectSameEq with the entry index, since all entries are checked
        // by the same lines.
        SCOPED_TRACE(i);
        expectSameEq(a[i], b[i]);
    }
}

// The limiter's own filter list is compared in order through expectSameEqs.
inline void expectSameLimiter(const lumeko::common::LimiterSetting& a, const lumeko::common::LimiterSetting& b)
{
    EXPECT_EQ(a.bypass, b.bypass);
    EXPECT_EQ(a.threshold, b.threshold);
    EXPECT_EQ(a.attack, b.attack);
    EXPECT_EQ(a.release, b.release);
    expectSameEqs(a.eqs, b.eqs);
}

// The coefficients are compared as whole vectors, so the tap count and every tap value must match
// exactly.
inline void expectSameFir(const lumeko::common::FirEntry& a, const lumeko::common::FirEntry& b)
{
    EXPECT_EQ(a.bypass, b.bypass);
    EXPECT_EQ(a.order, b.order);
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.slope, b.slope);
    EXPECT_EQ(a.fHP, b.fHP);
    EXPECT_EQ(a.fLP, b.fLP);
    EXPECT_EQ(a.sampleRate, b.sampleRate);
    EXPECT_EQ(a.coefficients, b.coefficients);
}

// Compares all device fields the conversions fill. For the crossover sides, only type and
// frequency are compared.
inline void expectSameSetting(const lumeko::common::SpeakerSetting& a, const lumeko::common::SpeakerSetting& b)
{
    EXPECT_EQ(a.trim, b.trim);
    EXPECT_EQ(a.polarityInverted, b.polarityInverted);
    {
        // Both limiters go through the same helper, so the trace is the only way to tell which one
        // failed.
        SCOPED_TRACE("peakLimiter");
        expectSameLimiter(a.peakLimiter, b.peakLimiter);
    }
    {
        SCOPED_TRACE("rmsLimiter");
        expectSameLimiter(a.rmsLimiter, b.rmsLimiter);
    }
    EXPECT_EQ(a.hiPass.type, b.hiPass.type);
    EXPECT_EQ(a.hiPass.frequency, b.hiPass.frequency);
    EXPECT_EQ(a.loPass.type, b.loPass.type);
    EXPECT_EQ(a.loPass.frequency, b.loPass.frequency);
    EXPECT_EQ(a.delay.bypass, b.delay.bypass);
    EXPECT_EQ(a.delay.value, b.delay.value);
    EXPECT_EQ(a.delay.unit, b.delay.unit);
    EXPECT_EQ(a.name, b.name);
    {
        SCOPED_TRACE("eqs");
        expectSameEqs(a.eqs, b.eqs);
    }
    // Short aliases for the protection blocks of the two settings.
    const auto& p = a.protection;
    const auto& q = b.protection;
    EXPECT_EQ(p.bypass, q.bypass);
    EXPECT_EQ(p.rvc, q.rvc);
    EXPECT_EQ(p.cvc, q.cvc);
    EXPECT_EQ(p.rm, q.rm);
    EXPECT_EQ(p.cm, q.cm);
    EXPECT_EQ(p.z, q.z);
    EXPECT_EQ(p.brms, q.brms);
    EXPECT_EQ(p.ctime, q.ctime);
    EXPECT_EQ(p.atime, q.atime);
    EXPECT_EQ(p.rtime, q.rtime);
    EXPECT_EQ(p.tmax, q.tmax);
    EXPECT_EQ(p.twall, q.twall);
    EXPECT_EQ(p.tknee, q.tknee);
    // On a differing FIR count, this fatal check returns from expectSameSetting, so the gain and
    // mute checks below are skipped for that call.
    ASSERT_EQ(a.firs.size(), b.firs.size());
    for (std::size_t i = 0; i < a.firs.size(); ++i) {
        SCOPED_TRACE(i);
        expectSameFir(a.firs[i], b.firs[i]);
    }
    EXPECT_EQ(a.gain, b.gain);
    EXPECT_EQ(a.mute, b.mute);
}

}  // namespace samples
