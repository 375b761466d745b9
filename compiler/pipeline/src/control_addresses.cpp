// Control parameter addresses: expands one control of a placed module into an
// overlay control record per channel, band or channel pair, with the DSP
// address of its word (parameter block, read address or meter memory).
#include <stdexcept>

#include "lumeko/checked.h"
#include "placement_steps.h"

namespace lumeko::devices::tavrinocompiler {

namespace {

bool is_one_of(ModuleClassIdx c, std::initializer_list<ModuleClassIdx> ids) {
    for (auto id : ids)
        if (c == id) return true;
    return false;
}

}  // namespace

void calculate_param_mem_addrs(dsp_t& d, uint32_t I, uint32_t i0, uint32_t O, uint32_t j0, uint32_t b, uint32_t p,
                               uint32_t o, const cand_vec_t& spModIdxV, const std::shared_ptr<ovl::module>& e) {
    using C = ModuleClassIdx;
    const auto& cand = checked::at_index(spModIdxV, p);
    const Module& M = *cand.spMod;
    const uint32_t m = cand.modIdx;
    const module_control_t& ctrl = checked::at_index(M.controlV, b);
    const uint32_t r = ctrl.ctrl_relation;
    // Cases 0–3 and 8 address parameter words from B through calc_param_offset, while cases 5–7
    // address meter memory.
    const uint32_t B = PARAM_MEM_BASE + o;
    const uint32_t none = ovl::control::no_rel;
    const C cls = M.modClassIdx;
    const auto rel = static_cast<ovl::io_relation>(r);

    auto off = [&](uint32_t i, uint32_t j) { return M.calc_param_offset(ctrl, i, j); };
    auto add = [&](uint32_t addr, uint32_t r1, uint32_t r2) { e->add_control(ovl::control(b, addr, rel, r1, r2)); };
    auto class_param = [&] { return checked::at_index(M.paramsV, 0); };
    // set_up_module only creates a meter entry for a module with a nonzero meter-memory weight, so
    // a meter relation on any other module throws here.
    auto meter_base = [&] {
        auto it = d.modMeterMemAddrM.find(m);
        if (it == d.modMeterMemAddrM.end()) {
            log_error("{0}: MODCLASS_METER_PEAK_SISD, Module Idx {1} modMeterMemAddrM empty!!!",
                                "calculate_param_mem_addrs", m);
            throw std::runtime_error("modMeterMemAddrM empty!!!\nFATAL DSP Compiler ERROR, exiting!!!");
        }
        return it->second;
    };

    switch (r) {
    // A single word with no channel relation.
    case 0:
        add(B + off(0, 0), none, none);
        break;
    // One word per input. For the listed classes the second relation carries the module's first
    // class parameter; for all others it is none.
    case 1: {
        const bool withLength = is_one_of(cls, {C::BiquadSISD, C::BiquadSIMD, C::DelaySISD, C::DelaySIMD, C::FirSISD,
                                                C::FirSIMD});
        const uint32_t n = withLength ? class_param() : none;
        for (uint32_t k = 0; k < I; ++k) add(B + off(k, 0), i0 + k, n);
        break;
    }
    case 2:
        // One word per output and band, with the band index t as the second relation. For example,
        // O = 2 and n = 3 give six records.
        if (is_one_of(cls, {C::DEQSISD, C::DEQSIMD})) {
            const uint32_t n = class_param();
            for (uint32_t c = 0; c < O; ++c)
                for (uint32_t t = 0; t < n; ++t) add(B + off(t, c), j0 + c, t);
        } else {
            for (uint32_t c = 0; c < O; ++c) add(B + off(0, c), j0 + c, none);
        }
        break;
    case 3:
        for (uint32_t c = 0; c < O; ++c)
            for (uint32_t k = 0; k < I; ++k) add(B + off(k, c), i0 + k, j0 + c);
        break;
    // The address is input k's read address as routed during connection, not a parameter word.
    case 4: {
        const auto& rd = checked::at_index(d.modReadAddrVV, m);
        for (uint32_t k = 0; k < I; ++k) add(checked::at_index(rd, k), i0 + k, none);
        break;
    }
    case 5: {
        const uint32_t G = meter_base();
        for (uint32_t k = 0; k < I; ++k) add(G + k, i0 + k, none);
        break;
    }
    case 6: {
        const uint32_t G = meter_base();
        // Meter words are laid out output by output, then band by band: G + c*n + t.
        if (cls == C::DEQSISD) {
            const uint32_t n = class_param();
            for (uint32_t c = 0; c < O; ++c)
                for (uint32_t t = 0; t < n; ++t) add(G + c * n + t, j0 + c, t);
        } else if (cls == C::DEQSIMD) {
            const uint32_t n = class_param();
            for (uint32_t c = 0; c < O; ++c)
                for (uint32_t t = 0; t < n; ++t) add(G + (c & ~1u) * n + (c & 1u) + 2 * t, j0 + c, t);
        } else {
            for (uint32_t c = 0; c < O; ++c) add(G + c, j0 + c, none);
        }
        break;
    }
    // One meter word, related to the first output j0 only.
    case 7:
        add(meter_base(), j0, none);
        break;
    case 8:
        // Other classes with this relation add no records and raise no error.
        if (is_one_of(cls, {C::AlarmSISD, C::ChimeSISD})) {
            const uint32_t n = class_param();
            for (uint32_t c = 0; c < O; ++c)
                for (uint32_t t = 0; t < n; ++t) add(B + off(t, c), j0 + c, t);
        }
        break;
    // Any relation value above 8 is fatal.
    default:
        log_error("{0}() line {1}: switch ends in default, should not happen", "calculate_param_mem_addrs",
                            312);
        throw std::runtime_error("Unexpected DSP Compiler ERROR, exiting!!!");
    }
}

}  // namespace lumeko::devices::tavrinocompiler
