// Shared helpers of the module classes: control tables from rows, weights,
// failure lines and throws, and the checked address look-ups of the writers.
#include "tavrinocompiler/modules/module_helpers.h"

#include <iostream>
#include <sstream>
#include <stdexcept>

#include <lumeko/checked.h>

namespace lumeko::devices::tavrinocompiler {

namespace {

void write_line(const Module& m, const std::string& line, error_sink sink) {
    // stdout_line writes through std::cout with std::endl, which flushes. Every other sink goes to
    // the module's logger.
    if (sink == error_sink::stdout_line) {
        std::cout << line << std::endl;
    } else {
        m.log_error(line);
    }
}

std::uint32_t channel_addr(const Module& m, const std::vector<std::vector<std::uint32_t>>& table,
                           std::uint32_t modIdx, std::uint32_t idx, const writer_ctx& ctx, const char* what) {
    // A module declared without the channel (0 outputs, say) must not read
    // past its address list: that ends the compile like any writer failure.
    if (modIdx < table.size() && idx < table[modIdx].size()) return table[modIdx][idx];
    std::ostringstream line;
    line << ctx.fn << "(): Module Class " << m.modClassName << ", Module Idx " << modIdx << " has no " << what
         << " address " << idx << "!!!";
    throw_fatal(m, line.str(), ctx.sink);
}

// The line is fn, tag, modIdx and missingText joined with no separators, so the tag has to carry
// its own "(): ..." text.
std::uint32_t map_addr(const Module& m, const std::map<std::uint32_t, std::uint32_t>& map, std::uint32_t modIdx,
                       const writer_ctx& ctx, const char* missingText) {
    const auto it = map.find(modIdx);
    if (it != map.end()) return it->second;
    std::ostringstream line;
    line << ctx.fn << ctx.tag << modIdx << missingText;
    throw_fatal(m, line.str(), ctx.sink);
}

}  // namespace

// Ids count up from 0 in row order. The order of rows in a constructor therefore fixes the ctrl_id
// values that calc_param_offset switches on.
std::vector<module_control_t> make_controls(std::initializer_list<control_row> rows) {
    std::vector<module_control_t> controls;
    controls.reserve(rows.size());
    std::uint32_t id = 0;
    for (const auto& row : rows) controls.push_back(module_control_t{id++, row.relation, row.name});
    return controls;
}

// Stores the value in its weight slot and returns it, so each calc_* can produce and record its
// weight in one expression.
std::uint32_t put_weight(Module& m, std::uint32_t dim, std::uint32_t value) {
    lumeko::checked::at_index(m.weightV, dim) = value;
    return value;
}

std::string param_unknown_text(const Module& m, const std::string& fn, std::uint32_t ctrlId) {
    std::ostringstream line;
    line << fn << "(): Module Class " << m.modClassName << ", Parameter Type " << ctrlId
         << " unknown (or not yet implemented).";
    return line.str();
}

// The detail goes only to the sink. The exception carries the fixed NO_SUCH_PARAM_TEXT as
// std::out_of_range, which lets callers tell it apart from the std::runtime_error that throw_fatal
// raises.
void throw_no_such_param(const Module& m, const std::string& line, error_sink sink) {
    write_line(m, line, sink);
    throw std::out_of_range(NO_SUCH_PARAM_TEXT);
}

void throw_unknown_param(const Module& m, const std::string& fn, std::uint32_t ctrlId, error_sink sink) {
    throw_no_such_param(m, param_unknown_text(m, fn, ctrlId), sink);
}

// Writes the line, then throws std::runtime_error with the fixed FATAL_ERROR_TEXT.
void throw_fatal(const Module& m, const std::string& line, error_sink sink) {
    write_line(m, line, sink);
    throw std::runtime_error(FATAL_ERROR_TEXT);
}

std::uint32_t read_addr(const Module& m, const dsp_t& dsp, std::uint32_t modIdx, std::uint32_t idx,
                        const writer_ctx& ctx) {
    return channel_addr(m, dsp.modReadAddrVV, modIdx, idx, ctx, "read");
}

std::uint32_t write_addr(const Module& m, const dsp_t& dsp, std::uint32_t modIdx, std::uint32_t idx,
                         const writer_ctx& ctx) {
    return channel_addr(m, dsp.modWriteAddrVV, modIdx, idx, ctx, "write");
}

// Reads the module's meter base address from modMeterMemAddrM. A missing module index throws with
// the text given here.
std::uint32_t meter_addr(const Module& m, const dsp_t& dsp, std::uint32_t modIdx, const writer_ctx& ctx) {
    return map_addr(m, dsp.modMeterMemAddrM, modIdx, ctx, " modMeterMemAddrM empty!!!");
}

std::uint32_t delay_addr(const Module& m, const dsp_t& dsp, std::uint32_t modIdx, const writer_ctx& ctx,
                         const char* missingText) {
    return map_addr(m, dsp.modDelayMemAddrM, modIdx, ctx, missingText);
}

}  // namespace lumeko::devices::tavrinocompiler
