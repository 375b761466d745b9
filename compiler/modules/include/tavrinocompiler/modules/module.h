// Module: the polymorphic base of every DSP processing block, the per-DSP
// record dsp_t that parameter writers append to, and the module factory with
// the registration through which each kind source adds its classes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/dynamic_bitset.hpp>

#include <tavrinocompilerinterface/module_class_idx.h>

#include "tavrinocompiler/modules/hw_setting.h"

namespace lumeko::devices::tavrinocompiler {

// Resource dimensions: the indices of Module::weightV, relWeightV and the
// capacity vectors of dsp_t.
enum wght_dim : std::uint32_t {
    WGHT_CYCLES = 0,
    WGHT_PROG_MEM = 1,
    WGHT_PARAM_MEM = 2,
    WGHT_MODULO_MEM = 3,
    WGHT_DELAY_MEM = 4,
    WGHT_METER_MEM = 5,
    WGHT_PATCH_POINTS = 6,
    WGHT_ALGO_INPUTS = 7,
    WGHT_ALGO_OUTPUTS = 8,
};
inline constexpr std::uint32_t NUM_WGHT_DIM = 9;

// Capacity of one DSP when the input says nothing about the hardware.
inline constexpr std::array<std::uint32_t, NUM_WGHT_DIM> DEFAULT_DSP_CAPACITY{
    8797, 24575, 40960, 24576, 16777216, 512, 4094, 256, 256};

// Addresses the module words point into.
inline constexpr std::uint32_t PARAM_MEM_BASE = 0xB4000;
inline constexpr std::uint32_t METER_MEM_BASE = 0xE6000;
inline constexpr std::uint32_t DELAY_MEM_BASE = 0x200000;
inline constexpr std::uint32_t UNCONNECTED_ADDR = 0xC1000;
inline constexpr std::uint32_t FIRST_PATCH_POINT = 0xC1002;

// ioMask bits.
inline constexpr std::uint32_t IO_HAS_INPUTS = 0x01;
inline constexpr std::uint32_t IO_HAS_OUTPUTS = 0x02;
inline constexpr std::uint32_t IO_PHYSICAL = 0x04;
inline constexpr std::uint32_t IO_INPUT_MODULE = 0x08;
inline constexpr std::uint32_t IO_OUTPUT_MODULE = 0x10;

// One entry of a class's control table.
struct module_control_t {
    std::uint32_t ctrl_id = 0;       // number within the class, 0, 1, 2, ... in table order
    std::uint32_t ctrl_relation = 0; // a dsp_overlay::io_relation value
    std::string ctrl_name;           // published exactly as spelled
};

// {source address, destination address} of one signal copy.
using copy_pair_t = std::pair<std::uint32_t, std::uint32_t>;

// The compile pipeline's record of one DSP. Plain values: copying a record
// copies every member.
struct dsp_t {
    hw_setting_t dspHwSetting{};
    std::uint32_t dspId = 0;
    std::uint32_t sampleRate = 48000;
    bool forward = true;
    std::set<std::uint32_t> algoInConNodeS;
    std::vector<std::uint32_t> capacity{DEFAULT_DSP_CAPACITY.begin(), DEFAULT_DSP_CAPACITY.end()};
    std::vector<std::uint32_t> maxWeights = std::vector<std::uint32_t>(NUM_WGHT_DIM, 0);
    std::uint32_t bestCycles = 0;
    boost::dynamic_bitset<> selection;
    std::vector<std::uint32_t> maxSel = std::vector<std::uint32_t>(NUM_WGHT_DIM, 0);
    std::vector<std::vector<std::uint32_t>> modReadAddrVV;   // [modIdx][input]
    std::vector<std::vector<std::uint32_t>> modWriteAddrVV;  // [modIdx][output]
    std::map<std::uint32_t, std::uint32_t> modMeterMemAddrM; // modIdx -> first meter word
    std::map<std::uint32_t, std::uint32_t> modDelayMemAddrM; // modIdx -> first delay word
    std::uint32_t algoOutUsed = 0;
    std::uint32_t patchPointsUsed = 0;
    std::uint32_t meterMemUsed = 0;
    std::uint32_t delayMemUsed = 0;
    std::map<std::uint32_t, std::uint32_t> algoInConNodeAddrM;
    std::map<std::uint32_t, copy_pair_t> copyModuleM;
    std::vector<std::uint64_t> progMemV;  // 48-bit words in the low bits
    std::vector<std::uint32_t> paramMemV;

    static constexpr std::size_t PROG_MEM_RESERVE = 24575;
    static constexpr std::size_t PARAM_MEM_RESERVE = 40960;

    dsp_t() {
        progMemV.reserve(PROG_MEM_RESERVE);
        paramMemV.reserve(PARAM_MEM_RESERVE);
    }
};

// Base of all module classes. The pipeline reads and writes the members
// directly, so they are public data; subclasses add none.
class Module {
public:
    std::string modName;
    ModuleClassIdx modClassIdx{};
    std::string modClassName;
    std::vector<std::uint32_t> paramsV;
    std::uint32_t nrOfInputs = 0;
    std::uint32_t nrOfOutputs = 0;
    std::uint32_t ioMask = 0;
    bool inpConsecutive = true;
    bool pruned = false;
    std::map<std::uint32_t, std::uint32_t> inpConNodeM;
    std::map<std::uint32_t, std::uint32_t> outConNodeM;
    bool knapsackBlocked = false;
    bool oddChannelSplit = false;
    std::uint32_t sampleRate = 48000;
    hw_setting_t* hwSettingP = nullptr;
    std::int32_t placedOnDsp = -1;
    std::vector<module_control_t> controlV;
    std::vector<std::uint64_t> progTemplateV;
    std::vector<std::uint32_t> weightV = std::vector<std::uint32_t>(NUM_WGHT_DIM, 0);
    std::vector<float> relWeightV = std::vector<float>(NUM_WGHT_DIM, 0.0f);
    std::uint32_t inpCopyBaseAddr = FIRST_PATCH_POINT;
    std::vector<copy_pair_t> copyPairV;
    std::vector<std::uint64_t> copyProgV;
    // Scratch flag of the placement solver (reads a signal arriving from the
    // previous DSP); only the pipeline touches it.
    bool readsAlgoInput = false;
    // Copies to physical outputs the solver charged to this module on the last
    // DSP (its output count, or 0); the usage check counts the copies beyond it.
    std::uint32_t outputCopiesCharged = 0;

    Module();
    Module(const Module&) = default;
    Module& operator=(const Module&) = default;

    void init(std::string name, std::uint32_t nrOfInputs, std::uint32_t nrOfOutputs, std::uint32_t sampleRate,
              hw_setting_t* hwSetting, std::vector<std::uint32_t> params);
    void set_instance_name(std::string name);
    void round_up_simd_inputs();
    std::uint32_t effective_inputs() const { return nrOfInputs; }
    std::uint32_t effective_outputs() const { return nrOfOutputs; }
    std::int32_t get_placed_on_dsp() const { return placedOnDsp; }
    // Error line on the compiler's logger (id 3); skipped when logging is off.
    void log_error(const std::string& text) const;

    // Virtual operations, in slot order.
    virtual ~Module();
    virtual void prepare_io_mask();
    virtual void set_io_mask();
    virtual void clear_odd_split();
    virtual bool is_simd() const;
    virtual bool try_odd_split();
    virtual ModuleClassIdx get_sisd_class_idx() const;
    virtual ModuleClassIdx get_simd_class_idx() const;
    virtual std::uint32_t calc_cycles();
    virtual std::uint32_t calc_prog_mem();
    virtual std::uint32_t calc_param_mem();
    virtual std::uint32_t calc_modulo_mem();
    virtual std::uint32_t calc_delay_mem();
    virtual std::uint32_t calc_meter_mem();
    virtual std::uint32_t calc_patch_points();
    virtual std::uint32_t calc_algo_inputs();
    virtual std::uint32_t calc_algo_outputs();
    // Throws std::out_of_range "invalid vector subscript" for index >= 9.
    virtual void set_weight(std::uint32_t index, std::uint32_t value);
    // Word offset of a control's word for the given channel within the block
    // that writeParamV appends.
    virtual std::uint32_t calc_param_offset(module_control_t control, std::uint32_t inpIdx,
                                            std::uint32_t outIdx) const;
    // Appends exactly calc_param_mem() words to dspIt->paramMemV.
    virtual void writeParamV(std::list<dsp_t>::iterator& dspIt, std::uint32_t modIdx, std::uint32_t inpIdx,
                             std::uint32_t outIdx) const;
};

// A new module of the class registered under id; empty for index 40.
// An index without a creator throws std::out_of_range "invalid map<K, T> key".
std::shared_ptr<Module> moduleFactory(ModuleClassIdx id);

// Registration: each kind source adds its classes at load time, e.g.
//   namespace { const bool registered = register_module_classes<GainSISDModule, GainSIMDModule>(); }
// where every class exposes `static constexpr std::uint32_t class_idx`.
using module_creator_t = std::function<std::shared_ptr<Module>()>;
// Adds a creator; an index that already has one keeps its first creator.
void register_module_creator(ModuleClassIdx id, module_creator_t creator);

template <class... Classes>
bool register_module_classes() {
    (register_module_creator(static_cast<ModuleClassIdx>(Classes::class_idx),
                             [] { return std::shared_ptr<Module>(std::make_shared<Classes>()); }),
     ...);
    return true;
}

}  // namespace lumeko::devices::tavrinocompiler
