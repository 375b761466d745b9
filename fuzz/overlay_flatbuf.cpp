// Fuzz target: the overlay FlatBuffers reader (byte-vector constructor, which
// verifies). Bad bytes must give an exception; bytes it accepts must give an
// overlay whose own buffer reads back to the same overlay and the same bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "compile_checks.h"
#include "tavrinocompilerinterface/dsp_overlay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    std::unique_ptr<dsp_overlay::overlay> ovl;
    try {
        ovl = std::make_unique<dsp_overlay::overlay>(bytes);
    } catch (const std::exception&) {
        return 0;
    }

    for (const auto& [name, m] : ovl->modules()) {
        LUMEKO_FUZZ_CHECK(m != nullptr, "reader left an empty entry");
        LUMEKO_FUZZ_CHECK(m->get_module_instance_name() == name, "module stored under another name");
        LUMEKO_FUZZ_CHECK(static_cast<std::uint32_t>(m->get_module_class()) <= 52, "class above 52 accepted");
        for (const auto& c : m->get_controls()) {
            LUMEKO_FUZZ_CHECK(c.ctrl_name.empty(), "control name from a buffer");
        }
    }

    const std::vector<std::uint8_t> written = ovl->serialize_as_flatbuf();
    std::unique_ptr<dsp_overlay::overlay> again;
    try {
        again = std::make_unique<dsp_overlay::overlay>(written);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "written buffer refused: %s\n", e.what());
        LUMEKO_FUZZ_CHECK(false, "reader refused the writer's buffer");
    }
    LUMEKO_FUZZ_CHECK(lumeko::fuzz::same_modules(*ovl, *again), "overlay differs after a round trip");
    LUMEKO_FUZZ_CHECK(again->serialize_as_flatbuf() == written, "buffer differs after a round trip");
    return 0;
}
