// Modules with tens of thousands of ports on one node: the compile must answer, with
// the same result as for any other module it cannot place, and without work that
// grows with ports times readers.
#include "pipeline_test_util.h"
#include "tavrinocompiler/compile.h"

namespace pipeline_test {
namespace {

std::string repeated(const std::string& field, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + field;
    return out;
}

class WidePortsTest : public PipelineTest {
protected:
    int compile_text(const std::string& netlist) { return tc::compile(write_netlist(netlist), handle, overlay); }
    tci::output_handle handle;
    tci::dsp_overlay::overlay overlay;
};

TEST_F(WidePortsTest, ManyInputsOnOneNodeLeaveTheModuleUnplaced) {
    const std::string netlist = "CON_NODE,A\nCON_NODE,B\nHW_CONFIG,0,48\nMODULE,Input,Input,0,1,A\n"
                                "MODULE,MixerSISD,g,65535,1," + repeated("A", 65535) + ",B\nMODULE,Output,Output,1,0,B\n";
    EXPECT_EQ(compile_text(netlist), -1);
    EXPECT_TRUE(lg::testing::captured("Module \"g\" is not yet placed on a DSP!"));
}

TEST_F(WidePortsTest, ManyPortsOnOneNodeFoundByFuzzing) {
    // A module that drives and reads one node from 65535 ports: a loop, reported as such.
    EXPECT_EQ(tc::compile(std::string(TAVRINO_PIPELINE_TEST_DATA) + "/slow-ports-on-one-node.net", handle, overlay), -1);
    EXPECT_TRUE(lg::testing::captured("detect_loops() Loops detected: g - ; "));
}

}  // namespace
}  // namespace pipeline_test
