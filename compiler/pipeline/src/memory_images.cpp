// Program and parameter memory images of one DSP: for each placed module in
// selection order its input copies, its physical-output copies (Output module
// on DSP 5), its program and its parameter block; every module but the
// physical I/O modules is entered in the overlay with its control addresses.
#include <stdexcept>

#include "lumeko/checked.h"
#include "placement_steps.h"

namespace lumeko::devices::tavrinocompiler {

namespace {

constexpr uint64_t COPY_READ = 0x100000000000ull;
constexpr uint64_t COPY_WRITE = 0x110000000000ull;

void append_copy_words(std::vector<uint64_t>& words, const copy_pair_t& copy) {
    words.push_back(COPY_READ + copy.first);
    words.push_back(COPY_WRITE + copy.second);
}

}  // namespace

void store_modules_prog_param_mem(dsp_iter_t d, const cand_vec_t& spModIdxV, module_vec_t& modulePV,
                                  ovl::overlay& overlay) {
    const auto found = dspIdToPlacementMap.find(d->dspId);
    if (found == dspIdToPlacementMap.end()) {
        log_error("{0} line {1}: can't map dspIt->dspId to platform dsp_id", "store_modules_prog_param_mem",
                            327);
        throw std::runtime_error(FATAL_ERROR_TEXT);
    }
    const ovl::dsp_placement placement = found->second;

    uint32_t o = 0;
    const auto& sel = d->selection;
    for (auto p = sel.find_first(); p != boost::dynamic_bitset<>::npos; p = sel.find_next(p)) {
        const uint32_t m = checked::at_index(spModIdxV, p).modIdx;
        Module& M = *checked::at_index(modulePV, m);
        if (!M.inpConsecutive) {
            for (uint32_t k = 0; k < M.nrOfInputs; ++k)
                append_copy_words(M.copyProgV, checked::at_index(M.copyPairV, k));
            d->progMemV.insert(d->progMemV.end(), M.copyProgV.begin(), M.copyProgV.end());
        }
        if (d->dspId == 5 && (M.ioMask & IO_OUTPUT_MODULE)) {
            for (const auto& copy : M.copyPairV) append_copy_words(M.copyProgV, copy);
            d->progMemV.insert(d->progMemV.end(), M.copyProgV.begin(), M.copyProgV.end());
        }
        d->progMemV.insert(d->progMemV.end(), M.progTemplateV.begin(), M.progTemplateV.end());
        M.writeParamV(d, m, 0, 0);
        if (!(M.ioMask & IO_PHYSICAL)) {
            auto e = overlay.add_module(M.modClassIdx, placement, M.modName);
            e->add_weight(M.weightV);
            const uint32_t I = M.nrOfInputs - (M.oddChannelSplit ? 1 : 0);
            const uint32_t O = M.nrOfOutputs - (M.oddChannelSplit ? 1 : 0);
            for (uint32_t b = 0; b < M.controlV.size(); ++b)
                calculate_param_mem_addrs(*d, I, 0, O, 0, b, static_cast<uint32_t>(p), o, spModIdxV, e);
        }
        o += M.calc_param_mem();
    }
}

}  // namespace lumeko::devices::tavrinocompiler
