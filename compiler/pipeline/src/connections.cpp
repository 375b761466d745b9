// Connections and address allocation of one DSP: every module's read and write
// addresses (algorithm inputs and outputs, patch points, physical outputs),
// input copies, meter and delay memory, the copy modules that pass signals on
// to the next DSP, the usage figures; then the images and the loader file.
#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "lumeko/checked.h"
#include "placement_steps.h"

namespace lumeko::devices::tavrinocompiler {

namespace {

constexpr uint32_t ALGO_IN_BASE = 0xC0000;
constexpr uint32_t ALGO_OUT_BASE = 0xC0100;
constexpr uint32_t MAX_PATCH_POINTS = 4094;
constexpr uint32_t MAX_METER_MEM = 512;
constexpr uint32_t MAX_DELAY_MEM = 16777216;

struct allocator_t {
    const char* name;
    const char* exhausted;  // first line, followed by the DSP id
    const char* available;  // second line
};

// Hands out n consecutive words of one address space, or logs two lines and throws.
uint32_t allocate(dsp_t& d, uint32_t& used, uint32_t n, uint32_t limit, uint32_t base, const allocator_t& a) {
    if (static_cast<uint64_t>(used) + n > limit) {
        log_error(fmt::runtime(std::string(a.exhausted) + "{1}"), a.name, d.dspId);
        log_error(fmt::runtime(a.available), a.name, limit, used, n);
        throw std::runtime_error(FATAL_ERROR_TEXT);
    }
    const uint32_t addr = base + used;
    used += n;
    return addr;
}

bool is_output_module(const Module& m) { return (m.ioMask & IO_OUTPUT_MODULE) != 0; }
bool placed_on(const Module& m, const dsp_t& d) {
    return m.get_placed_on_dsp() >= 0 && static_cast<uint32_t>(m.get_placed_on_dsp()) == d.dspId;
}
// Not placed, or placed on a later DSP (signed comparison of the DSP ids).
bool placed_later(const Module& m, const dsp_t& d) {
    return m.get_placed_on_dsp() == -1 || static_cast<int64_t>(m.get_placed_on_dsp()) > d.dspId;
}

// Gives input q of module t the source address w: directly when its inputs are
// consecutive, else as the source of its copy into its input block.
void feed_input(dsp_t& d, const module_vec_t& modulePV, uint32_t t, uint32_t q, uint32_t w) {
    Module& T = *checked::at_index(modulePV, t);
    if (T.inpConsecutive)
        checked::at_index(checked::at_index(d.modReadAddrVV, t), q) = w;
    else
        checked::at_index(T.copyPairV, q).first = w;
}

struct connector_t {
    dsp_t& d;
    dsp_t* next;  // the following DSP, null on the last one
    const cand_vec_t& cands;
    module_vec_t& modulePV;
    const std::vector<con_node_t>& conNodeV;
    uint32_t extraPhysCopies = 0;
    // Copies to physical outputs beyond what the solver charged their writers.
    uint32_t unchargedPhysCopies = 0;

    // A signal that a later DSP still needs: copied from r to a new algorithm
    // output, on which the next DSP finds it as algorithm input o - 256.
    void add_copy_module(uint32_t a, uint32_t r) {
        const uint32_t o = getAlgoOutAddr(d, 1);
        d.copyModuleM.emplace(a, copy_pair_t{r, o});
        if (d.dspId < 5 && next) {
            next->algoInConNodeAddrM.emplace(a, o - 256);
            next->algoInConNodeS.insert(a);
        }
    }

    void set_up_module(uint32_t m) {
        Module& M = *checked::at_index(modulePV, m);
        auto& rd = d.modReadAddrVV[m];
        auto& wr = d.modWriteAddrVV[m];
        rd.resize(M.nrOfInputs, 0xDEAF);
        wr.resize(M.nrOfOutputs, 0xDEAD);
        if (d.dspId == 0 && (M.ioMask & IO_INPUT_MODULE))
            for (uint32_t k = 0; k < M.nrOfOutputs; ++k) wr[k] = ALGO_IN_BASE + k;
        if (d.dspId == 5 && is_output_module(M))
            for (uint32_t k = 0; k < M.nrOfInputs; ++k) rd[k] = ALGO_OUT_BASE + k;
        if (M.modClassIdx == ModuleClassIdx::RouterSISD)
            for (auto& r : rd) r = UNCONNECTED_ADDR;
        if (!M.inpConsecutive) {
            const uint32_t b = getPatchPointAddr(d, M.nrOfInputs);
            M.inpCopyBaseAddr = b;
            M.copyProgV.reserve(2 * static_cast<std::size_t>(M.nrOfInputs));
            M.copyPairV.reserve(M.nrOfInputs);
            for (uint32_t k = 0; k < M.nrOfInputs; ++k) {
                M.copyPairV.push_back({UNCONNECTED_ADDR, b + k});
                rd[k] = b + k;
            }
        }
        if (const uint32_t n = checked::at_index(M.weightV, WGHT_METER_MEM))
            d.modMeterMemAddrM.emplace(m, getMeterMemAddr(d, n));
        if (const uint32_t n = checked::at_index(M.weightV, WGHT_DELAY_MEM))
            d.modDelayMemAddrM.emplace(m, getDelayMemAddr(d, n));
    }

    void connect_arriving(uint32_t a, uint32_t r) {
        bool needed = false;
        for (const auto& dst : checked::at_index(conNodeV, a).destinations) {
            Module& T = *checked::at_index(modulePV, dst.modIdx);
            // On the last DSP a pruned reader needs nothing: a pass-through copy
            // there would land on a physical output.
            if (placed_later(T, d) && !(d.dspId == 5 && T.pruned)) needed = true;
            if (d.dspId == 5 && is_output_module(T)) {
                const copy_pair_t copy{r, ALGO_OUT_BASE + dst.port};
                // One copy module per signal; further physical outputs reading
                // the same signal get their copy with the Output module's copies.
                if (!d.copyModuleM.emplace(a, copy).second && d.copyModuleM[a] != copy) {
                    T.copyPairV.push_back(copy);
                    ++extraPhysCopies;
                }
            }
            if (placed_on(T, d) && !is_output_module(T)) feed_input(d, modulePV, dst.modIdx, dst.port, r);
        }
        if (needed) add_copy_module(a, r);
    }

    void connect_input_module(const Module& M) {
        for (const auto& [k, a] : M.outConNodeM) {
            const uint32_t r = ALGO_IN_BASE + k;
            bool needed = false;
            for (const auto& dst : checked::at_index(conNodeV, a).destinations) {
                const Module& T = *checked::at_index(modulePV, dst.modIdx);
                if (T.pruned) continue;
                if (placed_later(T, d))
                    needed = true;
                else
                    feed_input(d, modulePV, dst.modIdx, dst.port, r);
            }
            if (needed) add_copy_module(a, r);
        }
    }

    void connect_outputs(uint32_t m) {
        Module& M = *checked::at_index(modulePV, m);
        uint32_t A = 0;
        uint32_t P = 0;
        for (const auto& [k, a] : M.outConNodeM) {
            const auto& dests = checked::at_index(conNodeV, a).destinations;
            if (dests.empty()) continue;
            bool algo = false;
            for (const auto& dst : dests) {
                const Module& T = *checked::at_index(modulePV, dst.modIdx);
                const bool physOut = is_output_module(T) && placed_on(T, d);
                if (physOut) ++P;
                if (!T.pruned && (!placed_on(T, d) || physOut)) algo = true;
            }
            if (algo) ++A;
        }
        bool algoOutNode = A > 0;
        const uint32_t N = M.nrOfOutputs;
        auto& wr = d.modWriteAddrVV[m];
        auto use_patch_points = [&] {
            algoOutNode = false;
            const uint32_t b = getPatchPointAddr(d, N);
            for (uint32_t k = 0; k < N; ++k) wr[k] = b + k;
        };
        if (P > 0 && P == N) {
            if (populate_Output_Addresses_Consec_Ascending(m, d, modulePV, conNodeV)) use_patch_points();
        } else if (P > 0) {
            use_patch_points();
        } else if (A == 0) {
            use_patch_points();
        } else {
            const uint32_t b = getAlgoOutAddr(d, N);
            for (uint32_t k = 0; k < N; ++k) wr[k] = b + k;
            if (d.dspId != 5 && next) {
                for (uint32_t k = 0; k < N; ++k) {
                    auto it = M.outConNodeM.find(k);
                    if (it != M.outConNodeM.end()) next->algoInConNodeS.insert(it->second);
                }
            }
        }

        uint32_t physCopies = 0;
        for (const auto& [k, a] : M.outConNodeM) {
            const uint32_t w = checked::at_index(wr, k);
            if (algoOutNode && d.dspId < 5 && next) next->algoInConNodeAddrM.emplace(a, w - 256);
            for (const auto& dst : checked::at_index(conNodeV, a).destinations) {
                Module& T = *checked::at_index(modulePV, dst.modIdx);
                if (T.pruned || !placed_on(T, d)) continue;
                if (!algoOutNode && is_output_module(T)) {
                    T.copyPairV.push_back({w, ALGO_OUT_BASE + dst.port});
                    ++physCopies;
                } else {
                    feed_input(d, modulePV, dst.modIdx, dst.port, w);
                }
            }
        }
        if (physCopies > M.outputCopiesCharged) unchargedPhysCopies += physCopies - M.outputCopiesCharged;
    }

    template <class F>
    void for_each_selected(F&& f) {
        const auto& sel = d.selection;
        for (auto p = sel.find_first(); p != boost::dynamic_bitset<>::npos; p = sel.find_next(p))
            f(checked::at_index(cands, p).modIdx);
    }
};

}  // namespace

uint32_t getAlgoOutAddr(dsp_t& d, uint32_t n) {
    static const allocator_t a{"getAlgoOutAddr", "{0}: Number of Algorithm Outputs exceeded on DSP Id ",
                               "{0}: Available Algorithm Outputs: {1}, in use: {2}, requested: {3}"};
    return allocate(d, d.algoOutUsed, n, MAX_ALGO_OUTPUTS[std::min<uint32_t>(d.dspHwSetting.hwVariant, 3)],
                    ALGO_OUT_BASE, a);
}

uint32_t getPatchPointAddr(dsp_t& d, uint32_t n) {
    static const allocator_t a{"getPatchPointAddr", "{0}: Number of Patch Points exceeded on DSP Id ",
                               "{0}: Available Patch Points: {1}, in use: {2}, requested {3}"};
    return allocate(d, d.patchPointsUsed, n, MAX_PATCH_POINTS, FIRST_PATCH_POINT, a);
}

uint32_t getMeterMemAddr(dsp_t& d, uint32_t n) {
    static const allocator_t a{"getMeterMemAddr", "{0}: Meter Memory exchausted on DSP Id ",
                               "{0}: Available Meter Memory: {1}, in use: {2}, requested {3}"};
    return allocate(d, d.meterMemUsed, n, MAX_METER_MEM, METER_MEM_BASE, a);
}

uint32_t getDelayMemAddr(dsp_t& d, uint32_t n) {
    static const allocator_t a{"getDelayMemAddr", "{0}: Delay Memory exchausted on DSP Id ",
                               "{0}: Available Delay Memory: {1}, in use: {2}, requested {3}"};
    return allocate(d, d.delayMemUsed, n, MAX_DELAY_MEM, DELAY_MEM_BASE, a);
}

bool populate_Output_Addresses_Consec_Ascending(uint32_t m, dsp_t& d, const module_vec_t& modulePV,
                                                const std::vector<con_node_t>& conNodeV) {
    const Module& M = *checked::at_index(modulePV, m);
    uint32_t prev = NO_POS;
    uint32_t startInpPort = NO_POS;
    bool oneEach = true;  // every output port feeds exactly one Output input
    std::vector<uint32_t> perPort(M.nrOfOutputs, 0);
    for (const auto& [k, a] : M.outConNodeM) {
        for (const auto& dst : checked::at_index(conNodeV, a).destinations) {
            if (!is_output_module(*checked::at_index(modulePV, dst.modIdx))) continue;
            if (prev == NO_POS)
                startInpPort = dst.port;
            else if (prev + 1 != dst.port)
                return true;
            prev = dst.port;
            if (k < perPort.size()) ++perPort[k];
            else oneEach = false;
        }
    }
    if (startInpPort == NO_POS) {
        log_error("{0}() line {1} ERROR: startInpPort was not initialized, exiting!!!",
                            "populate_Output_Addresses_Consec_Ascending", 621);
        throw std::runtime_error(FATAL_ERROR_TEXT);
    }
    // A port feeding two Output inputs while another feeds none would put the
    // wrong signal on a physical output: such a module goes through copies.
    for (uint32_t c : perPort)
        if (c != 1) oneEach = false;
    if (!oneEach) return true;
    auto& wr = checked::at_index(d.modWriteAddrVV, m);
    for (uint32_t k = 0; k < wr.size(); ++k) wr[k] = ALGO_OUT_BASE + startInpPort + k;
    return false;
}

void record_usage(const dsp_t& d, output_handle& handle, uint32_t extraCopies) {
    const uint32_t c = static_cast<uint32_t>(d.copyModuleM.size()) + extraCopies;
    auto pct = [](uint32_t used, uint32_t cap) {
        return static_cast<double>(static_cast<float>(used) * 100.0f / static_cast<float>(cap));
    };
    auto& v = handle.resource_usage[static_cast<int>(d.dspId)];
    v.push_back(pct(d.maxSel[WGHT_CYCLES] + 2 * c, d.capacity[WGHT_CYCLES]));
    v.push_back(pct(d.maxSel[WGHT_PROG_MEM] + 2 * c, d.capacity[WGHT_PROG_MEM]));
    v.push_back(pct(d.maxSel[WGHT_DELAY_MEM], d.capacity[WGHT_DELAY_MEM]));
}

void check_usage_within_capacity(const dsp_t& d, uint32_t extraCopies) {
    // The same sums as the usage figures, in whole numbers.
    const uint64_t copies = uint64_t{d.copyModuleM.size()} + extraCopies;
    struct figure_t {
        uint32_t dim;
        uint64_t used;
    };
    bool over = false;
    for (const figure_t f : {figure_t{WGHT_CYCLES, uint64_t{d.maxSel[WGHT_CYCLES]} + 2 * copies},
                             figure_t{WGHT_PROG_MEM, uint64_t{d.maxSel[WGHT_PROG_MEM]} + 2 * copies},
                             figure_t{WGHT_DELAY_MEM, uint64_t{d.maxSel[WGHT_DELAY_MEM]}}}) {
        const uint32_t cap = checked::at_index(d.capacity, f.dim);
        if (f.used <= cap) continue;
        log_error("{0}: DSP Id {1} is over its capacity: {2} needs {3} of {4} ({5:.2f} %)", "connect_dsp", d.dspId,
                  wghtDimNames[f.dim], f.used, cap, cap ? 100.0 * static_cast<double>(f.used) / cap : 100.0);
        over = true;
    }
    if (over) throw std::runtime_error(FATAL_ERROR_TEXT);
}

void connect_dsp(dsp_list_t& dspList, dsp_iter_t d, cand_vec_t& spModIdxV, module_vec_t& modulePV,
                 std::vector<con_node_t>& conNodeV, ovl::overlay& overlay, output_handle& handle) {
    dsp_t* next = nullptr;
    if (d->dspId < 5 && std::next(d) != dspList.end()) next = &*std::next(d);
    connector_t c{*d, next, spModIdxV, modulePV, conNodeV};

    d->modReadAddrVV.resize(modulePV.size());
    d->modWriteAddrVV.resize(modulePV.size());
    c.for_each_selected([&](uint32_t m) { c.set_up_module(m); });

    if (d->dspId != 0) {
        // Copy: the loop may add entries to the next DSP only, never to this map.
        for (const auto& [a, r] : d->algoInConNodeAddrM) c.connect_arriving(a, r);
    }

    c.for_each_selected([&](uint32_t m) {
        const Module& M = *modulePV[m];
        if (d->dspId == 0 && M.modClassIdx == ModuleClassIdx::Input)
            c.connect_input_module(M);
        else if (d->dspId == 5 && M.modClassIdx == ModuleClassIdx::Output)
            return;
        else
            c.connect_outputs(m);
    });

    record_usage(*d, handle, c.extraPhysCopies);
    // A DSP over its budget cannot run its program.
    check_usage_within_capacity(*d, c.extraPhysCopies + c.unchargedPhysCopies);
    write_loader_file(d, spModIdxV, modulePV, overlay, handle);
}

}  // namespace lumeko::devices::tavrinocompiler
