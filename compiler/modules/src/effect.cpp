// Effect module: control table, program template, weights, control offsets
// and parameter block of EffectSISD.
#include "tavrinocompiler/modules/effect.h"

#include <array>
#include <sstream>

namespace lumeko::devices::tavrinocompiler {

namespace {

const std::vector<std::uint64_t>& effect_template() {
    // A static list, built once and shared by every instance.
    static const std::vector<std::uint64_t> words{
        0x597e24000000, 0x59be24800000, 0x597e1c000000, 0x59be1c800000, 0x59be14000000, 0x59be14800000,
        0x59be0c000000, 0x59be0e000000, 0x59be0f000000, 0x47e38000000, 0xa918fffffffd, 0x298364000000,
        0x298528082118, 0x13e00130112, 0x13e00081118, 0x5b3f80800000, 0x298960930801, 0x29a964130984,
        0x298960d89c46, 0x13e0058ac74, 0x59be02589c48, 0x59be02882cc9, 0x29a966130d14, 0x5b3f011301cf,
        0x13e00130925, 0x13e00589d45, 0x13e0008109d, 0x5b3f80000000, 0x165500000010, 0x59be010a1160,
        0x717e0a80a026, 0x6000008e033, 0xd0200000011, 0x2b8964000000, 0x5bbe028b0980, 0x5b7e0108a095,
        0x124000a2220, 0x5bbe81081882, 0x5b3f84081448, 0x13e000cda40, 0x70bf15000000, 0x47e11000000,
        0x13e000ca8a0, 0x53bf01882448, 0x537f01130934, 0x13e00130824, 0x13e00082339, 0x5bbe02081238,
        0x13e00130224, 0x13e00081112, 0x503f800a1010, 0x160400000010, 0x71ff8e800000, 0x298361800000,
        0x59be01130113, 0x59be15081101, 0x703fb5800000, 0x59be0180a026, 0x6000008e03e, 0x47e11000000,
        0x537f008a1410, 0x507f82000000, 0x5b3f80800000, 0x71fe8d000000, 0x59be02130213, 0x29a361130814,
        0x298362130c10, 0x71fe8d800000, 0x13e00583a40, 0x5b3f0188103a, 0x165500000008, 0x59be01000000,
        0x717e0a80a026, 0x6000008e05e, 0xd0200000013, 0x2b8964000000, 0x5bbe028b0980, 0x5b7e0108a095,
        0x124000a2220, 0x5bbe81081882, 0x5b3f84081448, 0x13e000cda40, 0x70bf15000000, 0x47e11000000,
        0x13e000ca8a0, 0x53bf01882448, 0x537f01130934, 0x13e00130824, 0x13e00082339, 0x5bbe02081238,
        0x13e00130124, 0x13e00082301, 0x503f81930134, 0x13e00081012, 0x160400000008, 0x71ff8e800000,
        0x59be01000000, 0x717e0a80a026, 0x6000008e06c, 0x5bbe15000000, 0xd0200000007, 0x5bbe00800000,
        0x47e11000000, 0x537f01000000, 0x5bbe15130312, 0x13e00082503, 0x503f82930315, 0x13e00081023,
        0x16040000000e, 0x59be010a1c00, 0x717e0a80a026, 0x6000008e079, 0x5bbe15000000, 0xd0200000007,
        0x5bbe00800000, 0x47e11000000, 0x537f01000000, 0x5bbe15130312, 0x13e00082503, 0x503f82930315,
        0x13e00081023, 0x160400000008, 0x59be010a1d00, 0x717e0a80a026, 0x6000008e086, 0x5bbe15000000,
        0xd0200000007, 0x5bbe00800000, 0x47e11000000, 0x537f01000000, 0x5bbe15130312, 0x13e00082503,
        0x503f82930315, 0x13e00081023, 0x160400000008, 0x577f80000000, 0x557f04000000, 0x5b3f05881908,
        0x5b3f84800000, 0x59be010a1ab0, 0x59be1500a026, 0x6000008e091, 0x47e11000000, 0x537f058a14b0,
        0x517f82000000, 0x76bf82800000, 0x59be01000000, 0x59be0193082c, 0x59be0213093a, 0x13e00130a45,
        0x707f24081089, 0x707f2488100a, 0x707f1c13082d, 0x707f1c93093b, 0x13e00081189, 0x29856408111a,
        0x59be01882228, 0x13e00130223, 0x13e00081228, 0x5b3f81130002, 0x5dbf80130112, 0x5d7f80800000,
        0x0,
    };
    return words;
}

// Fixed weights that do not depend on channel count.
constexpr std::uint32_t CYCLES = 1000;
// 88 is the number of words writeParamV appends. 15 words come before the 71 zeros, which puts
// Return Level and its fading coefficient at 86 and 87, the offsets in CONTROL_OFFSET.
constexpr std::uint32_t PARAM_WORDS = 88;
constexpr std::uint32_t MODULO_WORDS = 58;
constexpr std::uint32_t DELAY_WORDS_48K = 0x13800;
// Twice the 48 kHz figure, used for every rate other than 48000.
constexpr std::uint32_t DELAY_WORDS_OTHER = 0x27000;

// Offsets of "Start of Effect Preset", "Send Level", "Send Level Fading
// Coefficient", "Return Level" and "Return Level Fading Coefficient".
constexpr std::array<std::uint32_t, 5> CONTROL_OFFSET{9, 7, 8, 86, 87};

// Delay memory the effect addresses: the capacity the pipeline places regions in.
constexpr std::uint32_t DELAY_MEM_SIZE = DEFAULT_DSP_CAPACITY[WGHT_DELAY_MEM];
// The build fails if the capacity written into the block changes.
static_assert(DELAY_MEM_SIZE == 0x1000000);
// Fading coefficient: one unit in the last place below 1/960 and below 1/1920.
constexpr std::uint32_t FADE_48K = 0x3a888888;
constexpr std::uint32_t FADE_OTHER = 0x3a088888;
constexpr std::uint32_t ONE = 0x3f800000;
// These fill words 15 to 85, between the preset words and Return Level.
constexpr std::uint32_t PRESET_ZERO_WORDS = 71;

}  // namespace

// The controls get ids in this order, and those ids index CONTROL_OFFSET. Reordering either list
// breaks the offsets.
EffectSISDModule::EffectSISDModule()
    : FamilyModule(make_controls({{1, "Start of Effect Preset"},
                                  {1, "Send Level"},
                                  {1, "Send Level Fading Coefficient"},
                                  {1, "Return Level"},
                                  {1, "Return Level Fading Coefficient"}}),
                   effect_template()) {}

EffectSISDModule::~EffectSISDModule() = default;

void EffectSISDModule::set_io_mask() {
    // The base method runs first, then the input count is checked.
    Module::set_io_mask();
    // Input i's controls would lie i words further on, in the next module's
    // block: refuse the module before it is placed.
    if (nrOfInputs > MAX_INPUTS) {
        std::ostringstream line;
        line << qualified_name(*this, "set_io_mask") << "(): Module Class " << modClassName
             << ", Number of Input Channels = " << nrOfInputs << " exceeds maximum value of " << MAX_INPUTS
             << "!!!";
        throw_fatal(*this, line.str());
    }
}

// Cycles and ProgMem carry no copy cost.
std::uint32_t EffectSISDModule::calc_cycles() { return put_weight(*this, WGHT_CYCLES, CYCLES); }

// Program memory is the template length alone.
std::uint32_t EffectSISDModule::calc_prog_mem() { return put_weight(*this, WGHT_PROG_MEM, template_size(*this)); }

std::uint32_t EffectSISDModule::calc_param_mem() { return put_weight(*this, WGHT_PARAM_MEM, PARAM_WORDS); }

std::uint32_t EffectSISDModule::calc_modulo_mem() { return put_weight(*this, WGHT_MODULO_MEM, MODULO_WORDS); }

std::uint32_t EffectSISDModule::calc_delay_mem() {
    // Only exactly 48000 uses the smaller size.
    return put_weight(*this, WGHT_DELAY_MEM, sampleRate == 48000 ? DELAY_WORDS_48K : DELAY_WORDS_OTHER);
}

// The output index is ignored. For example, Return Level (id 3) on input 0 gives 86. Any id of 5
// or more throws.
std::uint32_t EffectSISDModule::calc_param_offset(module_control_t control, std::uint32_t inpIdx,
                                                  std::uint32_t) const {
    if (control.ctrl_id < CONTROL_OFFSET.size()) return CONTROL_OFFSET[control.ctrl_id] + inpIdx;
    throw_unknown_param(*this, qualified_name(*this, "calc_param_offset"), control.ctrl_id);
}

// Appends the words in block order, starting with the delay-memory base and size.
void EffectSISDModule::writeParamV(std::list<dsp_t>::iterator& dspIt, std::uint32_t modIdx, std::uint32_t inpIdx,
                                   std::uint32_t outIdx) const {
    dsp_t& dsp = *dspIt;
    const std::string fn = qualified_name(*this, "writeParamV");
    const writer_ctx ctx{fn.c_str(), "(): MODCLASS_EFFECT_SISD, Module Idx "};
    const std::uint32_t readAddr = read_addr(*this, dsp, modIdx, inpIdx, ctx);
    const std::uint32_t writeAddr = write_addr(*this, dsp, modIdx, outIdx, ctx);
    // Computed once and written to both fading coefficients.
    const std::uint32_t fade = rate_word(dsp, FADE_48K, FADE_OTHER);
    append_word(dsp, DELAY_MEM_BASE);
    append_word(dsp, DELAY_MEM_SIZE);
    append_word(dsp, rate_word(dsp, 6144, 12288));   // 0.128 s of samples
    append_word(dsp, rate_word(dsp, 18432, 36864));  // 0.384 s of samples
    // The message is passed for the case where the module has no delay address.
    append_word(dsp, delay_addr(*this, dsp, modIdx, ctx, " modEffectMemAddrM empty!!!") + inpIdx);
    append_word(dsp, readAddr);
    append_word(dsp, writeAddr);
    append_word(dsp, 0);     // Send Level
    append_word(dsp, fade);  // Send Level Fading Coefficient
    append_word(dsp, ONE);   // Start of Effect Preset
    // Words 10 to 14, written after Start of Effect Preset at word 9.
    for (const std::uint32_t w : {0u, ONE, 0u, 0u, ONE}) append_word(dsp, w);
    append_channels(dsp, PRESET_ZERO_WORDS, 0);
    append_word(dsp, 0);     // Return Level
    append_word(dsp, fade);  // Return Level Fading Coefficient
}

namespace {
[[maybe_unused]] const bool registered = register_module_classes<EffectSISDModule>();
}

}  // namespace lumeko::devices::tavrinocompiler
