// Alarm module, and the tone-bank layout it shares with the chime generator:
// a per-output tone generator whose block is a three-word header and, per
// output channel, a channel header followed by P tone records, P being the
// module's first class parameter.
#pragma once

#include <sstream>

#include <lumeko/checked.h>

#include "tavrinocompiler/modules/module_helpers.h"

namespace lumeko::devices::tavrinocompiler {

// What a tone-bank class fixes: everything else is the shared code below.
struct tone_bank_layout {
    std::vector<std::uint32_t> channelHeader;  // default words before the tone records of a channel
    std::vector<std::uint32_t> toneRecord;     // default words of one tone record
    std::uint32_t countWordExtra;              // header word 2 = record length * P + countWordExtra
    std::uint32_t cyclesPerOutput;             // Cycles = cyclesPerOutput * m + cyclesBase + copy cost
    std::uint32_t cyclesBase;
    std::uint32_t moduloPerOutput;             // ModuloMem = moduloPerOutput * m
    const char* offsetSeparator;               // between the qualified name and "Module Class" in the line
};

// The shared code; each class gives its layout through layout().
template <std::uint32_t Idx>
class ToneBankModule : public FamilyModule<Idx> {
public:
    static constexpr std::uint32_t HEADER_WORDS = 3;

    using FamilyModule<Idx>::FamilyModule;
    ~ToneBankModule() override = default;

    static const tone_bank_layout& layout();

    std::uint32_t calc_cycles() override {
        return put_weight(*this, WGHT_CYCLES,
                          layout().cyclesPerOutput * this->nrOfOutputs + layout().cyclesBase + copy_cost(*this));
    }
    std::uint32_t calc_prog_mem() override {
        return put_weight(*this, WGHT_PROG_MEM, template_size(*this) + copy_cost(*this));
    }
    std::uint32_t calc_param_mem() override {
        return put_weight(*this, WGHT_PARAM_MEM, HEADER_WORDS + channel_words("calc_param_mem") * this->nrOfOutputs);
    }
    std::uint32_t calc_modulo_mem() override {
        return put_weight(*this, WGHT_MODULO_MEM, layout().moduloPerOutput * this->nrOfOutputs);
    }
    std::uint32_t calc_meter_mem() override { return put_weight(*this, WGHT_METER_MEM, 0); }

    // ctrl_id 0 is the channel's "Start stop flag" (first header word);
    // ctrl_id r >= 1 is word r - 1 of tone record t.
    std::uint32_t calc_param_offset(module_control_t control, std::uint32_t t, std::uint32_t o) const override {
        const tone_bank_layout& l = layout();
        const auto recordWords = static_cast<std::uint32_t>(l.toneRecord.size());
        if (control.ctrl_id > recordWords) {
            throw_no_such_param(*this, qualified_name(*this, "calc_param_offset") + l.offsetSeparator +
                                           "Module Class " + this->modClassName + ", Parameter Type " +
                                           std::to_string(control.ctrl_id) + " unknown (or not yet implemented).");
        }
        const std::uint32_t channelStart = HEADER_WORDS + channel_words("calc_param_offset") * o;
        if (control.ctrl_id == 0) return channelStart;
        return channelStart + static_cast<std::uint32_t>(l.channelHeader.size()) + recordWords * t +
               (control.ctrl_id - 1);
    }

    void writeParamV(std::list<dsp_t>::iterator& dspIt, std::uint32_t modIdx, std::uint32_t,
                     std::uint32_t outIdx) const override {
        dsp_t& dsp = *dspIt;
        const tone_bank_layout& l = layout();
        const std::string fn = qualified_name(*this, "writeParamV");
        const std::uint32_t writeAddr = write_addr(*this, dsp, modIdx, outIdx, writer_ctx{fn.c_str()});
        append_word(dsp, this->nrOfOutputs);
        append_word(dsp, writeAddr);
        const std::uint32_t records = tone_records();
        channel_words("writeParamV");
        append_word(dsp, static_cast<std::uint32_t>(l.toneRecord.size()) * records + l.countWordExtra);
        for (std::uint32_t o = 0; o < this->nrOfOutputs; ++o) {
            dsp.paramMemV.insert(dsp.paramMemV.end(), l.channelHeader.begin(), l.channelHeader.end());
            for (std::uint32_t t = 0; t < records; ++t) {
                dsp.paramMemV.insert(dsp.paramMemV.end(), l.toneRecord.begin(), l.toneRecord.end());
            }
        }
    }

private:
    // P; an empty parameter list throws std::out_of_range without a line.
    std::uint32_t tone_records() const { return lumeko::checked::at_index(this->paramsV, 0); }

    // Words of one channel block. A tone-record count whose block the DSP's
    // parameter memory cannot hold (or whose word count would wrap) is the
    // class's fatal error rather than a wrapped weight.
    std::uint32_t channel_words(const char* op) const {
        const tone_bank_layout& l = layout();
        const std::uint64_t records = tone_records();
        const std::uint64_t perChannel = l.channelHeader.size() + l.toneRecord.size() * records;
        const std::uint64_t total = HEADER_WORDS + perChannel * this->nrOfOutputs;
        const std::uint64_t capacity = DEFAULT_DSP_CAPACITY[WGHT_PARAM_MEM];
        if (perChannel > capacity || total > capacity) {
            std::ostringstream line;
            line << qualified_name(*this, op) << "(): Module Class " << this->modClassName << ", "
                 << records << " tone records for " << this->nrOfOutputs << " Output Channels need " << total
                 << " parameter words, more than the " << capacity << " of a DSP!!!";
            throw_fatal(*this, line.str());
        }
        return static_cast<std::uint32_t>(perChannel);
    }
};

// Layout defined with the class; declared before the class template is used.
template <>
const tone_bank_layout& ToneBankModule<45>::layout();
extern template class ToneBankModule<45>;

class AlarmSISDModule final : public ToneBankModule<45> {
public:
    AlarmSISDModule();
    ~AlarmSISDModule() override;
};

}  // namespace lumeko::devices::tavrinocompiler
