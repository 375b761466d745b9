// FlatBuffers form of the overlay: the writer, and a reader that verifies
// bytes from outside before it touches them.
#include <stdexcept>

#include "json_fields.h"
#include "overlay_generated.h"
#include "tavrinocompilerinterface/dsp_overlay.h"

namespace dsp_overlay {

namespace detail = lumeko::devices::tavrinocompilerinterface::detail;

namespace fb = lumeko::devices::tavrinocompilerinterface::fb;

// Goes through the sized reader, so bytes from a vector are verified before use.
overlay::overlay(const std::vector<std::uint8_t>& flatbuf_bytes) {
    deserialize_from_flatbuf(flatbuf_bytes.data(), flatbuf_bytes.size());
}

std::vector<std::uint8_t> overlay::serialize_as_flatbuf() const {
    // 1024 is only the builder's starting capacity; it grows as needed.
    flatbuffers::FlatBufferBuilder builder(1024);
    std::vector<flatbuffers::Offset<fb::ModuleFb>> module_offsets;
    for (const auto& [name, m] : modules_) {
        // An entry left empty by get_module of an unknown name has nothing to write.
        if (!m) continue;
        std::vector<fb::ControlFb> controls;
        controls.reserve(m->get_controls().size());
        for (const control& c : m->get_controls()) {
            controls.emplace_back(c.ctrl_address, c.ctrl_id, static_cast<std::uint32_t>(c.ctrl_relation),
                                  c.ctrl_relation_1, c.ctrl_relation_2);
        }
        // The control vector and the name string are created before ModuleFbBuilder starts,
        // because FlatBuffers cannot build a nested object while a table is in progress.
        const auto control_vector = builder.CreateVectorOfStructs(controls);
        const auto instance_name = builder.CreateString(m->get_module_instance_name());
        fb::ModuleFbBuilder module_builder(builder);
        module_builder.add_control_vector(control_vector);
        module_builder.add_mod_instance_name(instance_name);
        module_builder.add_mod_class_id(static_cast<std::uint32_t>(m->get_module_class()));
        module_builder.add_dsp_placement(static_cast<std::int32_t>(m->get_dsp_placement()));
        module_offsets.push_back(module_builder.Finish());
    }
    // Modules are written in the map's iteration order, and the reader meets them in that order.
    const auto modules_vector = builder.CreateVector(module_offsets);
    fb::OverlayFbBuilder overlay_builder(builder);
    overlay_builder.add_modules(modules_vector);
    builder.Finish(overlay_builder.Finish());
    // The builder owns its buffer, so the finished bytes are copied out before it is destroyed.
    return std::vector<std::uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

void overlay::deserialize_from_flatbuf(const void* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) throw std::runtime_error("overlay buffer is empty");
    flatbuffers::Verifier verifier(static_cast<const std::uint8_t*>(buffer), size);
    // The verifier checks offsets and sizes against size, so a truncated or damaged buffer is
    // refused here instead of being read out of bounds.
    if (!fb::VerifyOverlayFbBuffer(verifier)) throw std::runtime_error("overlay buffer is damaged");
    deserialize_from_flatbuf(buffer);
}

// Reads without any verification and has no size to check against; only the null check guards it.
void overlay::deserialize_from_flatbuf(const void* buffer) {
    if (buffer == nullptr) throw std::runtime_error("overlay buffer is empty");
    const fb::OverlayFb* root = fb::GetOverlayFb(buffer);
    const auto* modules = root->modules();
    // Table fields are optional in FlatBuffers and read as null when absent, so each pointer is
    // checked before it is dereferenced.
    if (modules == nullptr) throw std::runtime_error("overlay buffer has no module list");
    for (const fb::ModuleFb* stored : *modules) {
        if (stored == nullptr || stored->mod_instance_name() == nullptr || stored->control_vector() == nullptr) {
            throw std::runtime_error("overlay buffer has an incomplete module");
        }
        const std::string name = stored->mod_instance_name()->str();
        const auto placement = static_cast<dsp_placement>(stored->dsp_placement());
        // The class id is checked against the highest stored class, and a larger value throws
        // std::out_of_range.
        const ModuleClassIdx class_idx = detail::class_idx_from(stored->mod_class_id());
        auto m = std::make_shared<module>(class_idx, placement, name);
        for (const fb::ControlFb* c : *stored->control_vector()) {
            m->add_control(control(c->ctrl_id(), c->ctrl_address(), static_cast<io_relation>(c->ctrl_relation()),
                                   c->ctrl_relation_1(), c->ctrl_relation_2()));
        }
        // modules_ is not cleared first, so the modules read are merged into any already present,
        // and a repeated name keeps the last one read.
        modules_[name] = m;
    }
}

}  // namespace dsp_overlay
