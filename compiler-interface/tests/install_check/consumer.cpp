// Uses the installed libraries: a graph's netlist, an overlay round trip,
// an output handle and the portability helpers.
#include <cstdio>

#include <lumeko/common/common.h>
#include <lumeko/server/HostInterface.h>
#include <tavrinocompilerinterface/dsp_graph.h>
#include <tavrinocompilerinterface/dsp_overlay.h>
#include <tavrinocompilerinterface/modclass_parser.h>
#include <tavrinocompilerinterface/output_handle.h>

namespace ci = lumeko::devices::tavrinocompilerinterface;

// Builds against the installed headers and libraries. The exit status is 0 only when the overlay
// round trip keeps one module, the zip checksum is not empty and lumeko_sscanf reads 7.
int main() {
    ci::dsp_graph graph;
    graph.add_module(ci::module(ModuleClassIdx::GainSISD, "g1", {ci::node(1, ci::node::connected)},
                                {ci::node(2, ci::node::connected)}, {}));
    ci::dsp_overlay::overlay ovl;
    ovl.add_module(ModuleClassIdx::GainSISD, ci::dsp_overlay::placement_dsp0, "g1")
        ->add_control(ci::dsp_overlay::control(1, 0xB4000, ci::dsp_overlay::per_input, 0, ci::dsp_overlay::control::no_rel));
    // The vector constructor verifies the bytes written just before.
    const ci::dsp_overlay::overlay copy(ovl.serialize_as_flatbuf());
    ci::output_handle handle;
    lumeko::server::HostInterface::writeAll(handle.directory() + "netlist.txt", graph.to_string());
    // make_zip_file returns two empty strings on any failure, which the empty-checksum test
    // catches.
    const auto [zip, sum] = handle.make_zip_file();
    int n = 0;
    lumeko_sscanf("7", "%d", &n);
    std::printf("%zu %s %d\n", copy.get_module_count(), sum.c_str(), n);
    return (copy.get_module_count() == 1 && !sum.empty() && n == 7) ? 0 : 1;
}
