// Fuzz target: the overlay JSON reader. Bad text must give an exception derived
// from std::exception; text it accepts must write back (or refuse to write an
// unplaced control) and re-read to the very same JSON.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "compile_checks.h"
#include "tavrinocompilerinterface/dsp_overlay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The bytes are taken as they are, zero bytes included, with no terminator needed.
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<dsp_overlay::overlay> ovl;
    try {
        // Any refusal derived from std::exception is an allowed outcome.
        ovl = std::make_unique<dsp_overlay::overlay>(text);
    } catch (const std::exception&) {
        return 0;
    }

    // Set if any control of any module is unplaced, and it decides whether the writer must refuse.
    bool unplaced = false;
    for (const auto& [name, m] : ovl->modules()) {
        LUMEKO_FUZZ_CHECK(m != nullptr, "reader left an empty entry");
        LUMEKO_FUZZ_CHECK(m->get_module_instance_name() == name, "module stored under another name");
        LUMEKO_FUZZ_CHECK(static_cast<std::uint32_t>(m->get_module_class()) <= 52, "class above 52 accepted");
        for (const auto& c : m->get_controls()) {
            LUMEKO_FUZZ_CHECK(static_cast<std::uint32_t>(c.ctrl_relation) <= 8, "relation above 8 accepted");
            if (!c.is_placed()) unplaced = true;
        }
    }

    std::string first;
    try {
        // Only std::logic_error is caught here. The writer must refuse exactly when some control
        // is unplaced, and with that very text.
        first = ovl->serialize_as_json_string();
    } catch (const std::logic_error& e) {
        LUMEKO_FUZZ_CHECK(unplaced && std::string(e.what()) == "control not placed", "writer refused an overlay");
        return 0;
    }
    LUMEKO_FUZZ_CHECK(!unplaced, "unplaced control written");

    std::unique_ptr<dsp_overlay::overlay> again;
    try {
        // Text the writer produced must always be readable again.
        again = std::make_unique<dsp_overlay::overlay>(first);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "written text refused: %s\n", e.what());
        LUMEKO_FUZZ_CHECK(false, "reader refused the writer's text");
    }
    // The second write is compared with the first write rather than the input text, so only the
    // written form must be stable.
    LUMEKO_FUZZ_CHECK(again->serialize_as_json_string() == first, "JSON differs after a round trip");
    LUMEKO_FUZZ_CHECK(lumeko::fuzz::same_modules(*ovl, *again), "overlay differs after a round trip");
    return 0;
}
