// The DSP compiler's entry points: compile a text netlist or a dsp_graph into
// loader files, graph drawings, the overlay and the control definitions.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "tavrinocompilerinterface/dsp_graph.h"
#include "tavrinocompilerinterface/dsp_overlay.h"
#include "tavrinocompilerinterface/output_handle.h"

namespace lumeko::devices::tavrinocompiler {

// Compiles the text netlist at the path. The overlay is not cleared: the compiled
// modules are added to it (an entry of the same name is replaced).
// Returns 0 when every module was placed, -1 otherwise or on any error.
int compile(const std::string& netlistPath, tavrinocompilerinterface::output_handle& handle,
            tavrinocompilerinterface::dsp_overlay::overlay& overlay);

// Compiles a copy of the graph into an emptied overlay.
int compile(const tavrinocompilerinterface::dsp_graph& graph, tavrinocompilerinterface::output_handle& handle,
            tavrinocompilerinterface::dsp_overlay::overlay& overlay);

// As above; controlDefinitions receives the control-definition catalogue.
int compile(const tavrinocompilerinterface::dsp_graph& graph, tavrinocompilerinterface::output_handle& handle,
            tavrinocompilerinterface::dsp_overlay::overlay& overlay, nlohmann::json& controlDefinitions);

}  // namespace lumeko::devices::tavrinocompiler
