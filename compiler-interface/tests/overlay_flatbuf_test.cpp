// FlatBuffers form of the overlay: byte layout decoded by hand, round trip,
// reader behaviour, and refusal of empty, damaged or incomplete buffers.
#include <cstring>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "overlay_generated.h"
#include "tavrinocompilerinterface/dsp_overlay.h"

namespace ci = lumeko::devices::tavrinocompilerinterface;
namespace ov = ci::dsp_overlay;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Minimal little-endian reader of the fixed layout, independent of generated code.
struct Raw {
    // Borrows the buffer, so a Raw must not outlive the vector it reads.
    const Bytes& b;
    std::uint32_t u32(std::size_t at) const {
        std::uint32_t v;
        // Taking the address through at(at + 3) makes the vector's bounds check cover the last
        // byte read, so a read past the end throws out_of_range; memcpy avoids a misaligned load.
        // Bytes are copied in host order, so the values match the little-endian layout only on
        // little-endian hosts.
        std::memcpy(&v, &b.at(at + 3) - 3, 4);
        return v;
    }
    std::int32_t i32(std::size_t at) const { return static_cast<std::int32_t>(u32(at)); }
    std::uint16_t u16(std::size_t at) const {
        std::uint16_t v;
        // Same bounds-checked copy for two bytes.
        std::memcpy(&v, &b.at(at + 1) - 1, 2);
        return v;
    }
    // Position of a table field, or 0 when the field is absent.
    std::size_t field(std::size_t table, std::uint16_t vt_offset) const {
        // A table begins with a signed offset that is subtracted to find its vtable; the vtable's
        // first u16 is its own byte size, so a field slot at or beyond that size is absent. For
        // example, a vtable of size 8 has slots 4 and 6 only, and asking for 10 gives 0.
        const std::size_t vtable = table - static_cast<std::size_t>(i32(table));
        if (vt_offset >= u16(vtable)) return 0;
        const std::uint16_t off = u16(vtable + vt_offset);
        // A stored offset of 0 also means the field was left out, as happens with default values.
        return off ? table + off : 0;
    }
    // Offsets to vectors, strings and sub-tables are unsigned and count from the position where
    // they are stored.
    std::size_t deref(std::size_t at) const { return at + u32(at); }
};

// Two modules; b has one placed control, one built by name with no address, one whose relation is
// cast from 12, and weights that the flat form leaves out.
ov::overlay example() {
    ov::overlay o;
    o.add_module(ModuleClassIdx::Input, ov::placement_none, "a");
    auto b = o.add_module(ModuleClassIdx::BiquadSIMD, ov::placement_dsp2, "b");
    b->add_control(ov::control(4, 0xB4002, ov::per_input, 1, 5));
    b->add_control(ov::control("unplaced", 9, ov::per_output));
    b->add_control(ov::control(6, 0xE6000, static_cast<ov::io_relation>(12), 0, ov::control::no_rel));
    b->add_weight({1, 2});
    return o;
}

// Returns the runtime_error message from the constructor, or "(no error)"; other exception types
// reach the test.
std::string error_of(const Bytes& bytes) {
    try {
        ov::overlay o(bytes);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

TEST(OverlayFlatbuf, ByteLayout) {
    const Bytes bytes = example().serialize_as_flatbuf();
    const Raw raw{bytes};
    // The first u32 is the offset from the buffer start to the root table.
    const std::size_t root = raw.u32(0);
    // Field slots start at 4 and step by 2, so in a module table 4 is class, 6 placement, 8 name
    // and 10 controls, as the checks below read them.
    const std::size_t modules_field = raw.field(root, 4);
    ASSERT_NE(modules_field, 0u);
    const std::size_t modules = raw.deref(modules_field);
    // A vector starts with its u32 length; its elements follow as offsets, each relative to its
    // own slot, at modules+4 and modules+8.
    ASSERT_EQ(raw.u32(modules), 2u);

    // "a": class 0 and placement 0 are defaults and not stored.
    const std::size_t a = raw.deref(modules + 4);
    EXPECT_EQ(raw.field(a, 4), 0u);
    EXPECT_EQ(raw.field(a, 6), 0u);
    const std::size_t a_name = raw.deref(raw.field(a, 8));
    EXPECT_EQ(raw.u32(a_name), 1u);
    // A string holds its length, then its bytes, then a terminating zero.
    EXPECT_EQ(bytes.at(a_name + 4), 'a');
    EXPECT_EQ(bytes.at(a_name + 5), 0);
    // The control vector of a is stored even though it is empty, with length 0.
    EXPECT_EQ(raw.u32(raw.deref(raw.field(a, 10))), 0u);

    const std::size_t b = raw.deref(modules + 8);
    // b's class is stored as 16 and its placement as 5.
    EXPECT_EQ(raw.i32(raw.field(b, 4)), 16);
    EXPECT_EQ(raw.u32(raw.field(b, 6)), 5u);
    const std::size_t controls = raw.deref(raw.field(b, 10));
    ASSERT_EQ(raw.u32(controls), 3u);
    // Controls are stored inline as five u32 fields of 20 bytes: address, id, relation,
    // relation_1, relation_2. The unplaced control stores address 0 and no_rel in both relation
    // slots; per_input is stored as 1 and per_output as 2.
    const std::uint32_t expected[3][5] = {{0xB4002, 4, 1, 1, 5},
                                          {0, 9, 2, ov::control::no_rel, ov::control::no_rel},
                                          {0xE6000, 6, 12, 0, ov::control::no_rel}};
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t f = 0; f < 5; ++f) {
            // Field f of control i sits at controls + 4 (after the length) + 20*i + 4*f; for
            // example, the third control's relation is at controls+52.
            EXPECT_EQ(raw.u32(controls + 4 + 20 * i + 4 * f), expected[i][f]) << i << "," << f;
        }
    }
    // No file identifier: the bytes after the root offset are not "reserved" for one.
    EXPECT_FALSE(flatbuffers::BufferHasIdentifier(bytes.data(), "OVLY"));
}

TEST(OverlayFlatbuf, RoundTripKeepsNumbersNotNamesOrWeights) {
    // The flat form has no names for controls and no weights, so these come back empty while the
    // numbers compare equal.
    const ov::overlay back(example().serialize_as_flatbuf());
    EXPECT_EQ(back.get_module_names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(back.modules().at("a")->get_module_class(), ModuleClassIdx::Input);
    EXPECT_EQ(back.modules().at("a")->get_dsp_placement(), ov::placement_none);
    const auto& b = back.modules().at("b");
    EXPECT_EQ(b->get_module_class(), ModuleClassIdx::BiquadSIMD);
    EXPECT_EQ(b->get_dsp_placement(), ov::placement_dsp2);
    EXPECT_TRUE(b->get_weights().empty());
    const ov::overlay source = example();
    const auto& original = source.modules().at("b")->get_controls();
    ASSERT_EQ(b->get_controls().size(), original.size());
    for (std::size_t i = 0; i < original.size(); ++i) {
        // operator== ignores ctrl_name: the original control 1 has a name and the one read back
        // has none, yet they compare equal.
        EXPECT_TRUE(b->get_controls()[i] == original[i]) << i;
        EXPECT_TRUE(b->get_controls()[i].ctrl_name.empty());
    }
    // Read back with address 0, control 1 still counts as unplaced.
    EXPECT_FALSE(b->get_controls()[1].is_placed());
    EXPECT_EQ(static_cast<std::uint32_t>(b->get_controls()[2].ctrl_relation), 12u);
}

TEST(OverlayFlatbuf, EmptyOverlayHasAnEmptyModuleList) {
    const Bytes bytes = ov::overlay().serialize_as_flatbuf();
    const Raw raw{bytes};
    // Even an empty overlay stores the module vector, with length 0.
    const std::size_t modules_field = raw.field(raw.u32(0), 4);
    ASSERT_NE(modules_field, 0u);
    EXPECT_EQ(raw.u32(raw.deref(modules_field)), 0u);
    ov::overlay o;
    o.add_module(ModuleClassIdx::GainSISD, ov::placement_dsp0, "keep");
    // Reading an empty list leaves existing modules in place, unlike the JSON deserialize, which
    // drops them.
    o.deserialize_from_flatbuf(bytes.data(), bytes.size());
    EXPECT_EQ(o.get_module_names(), (std::vector<std::string>{"keep"}));
}

TEST(OverlayFlatbuf, ReadingAddsToAndReplacesInTheOverlay) {
    ov::overlay o;
    o.add_module(ModuleClassIdx::GainSISD, ov::placement_dsp0, "b");
    o.add_module(ModuleClassIdx::GainSISD, ov::placement_dsp0, "keep");
    const Bytes bytes = example().serialize_as_flatbuf();
    // The overload without a size reads just as well; a module with the same name is replaced,
    // others are kept, and names are listed in sorted order.
    o.deserialize_from_flatbuf(bytes.data());
    EXPECT_EQ(o.get_module_names(), (std::vector<std::string>{"a", "b", "keep"}));
    EXPECT_EQ(o.modules().at("b")->get_module_class(), ModuleClassIdx::BiquadSIMD);
}

TEST(OverlayFlatbuf, EmptyEntriesAreSkipped) {
    ov::overlay o = example();
    // get_module on a missing name can leave an empty entry; writing skips such entries, so the
    // bytes equal those of a fresh example.
    o.get_module("absent");
    EXPECT_EQ(o.serialize_as_flatbuf(), example().serialize_as_flatbuf());
}

TEST(OverlayFlatbuf, ClassAbove52StopsTheReadingAfterEarlierModules) {
    ov::overlay src;
    src.add_module(ModuleClassIdx::GainSISD, ov::placement_dsp0, "a");
    // Class 53 is written without a check and only fails when read.
    src.add_module(static_cast<ModuleClassIdx>(53), ov::placement_dsp0, "b");
    src.add_module(ModuleClassIdx::GainSISD, ov::placement_dsp0, "c");
    const Bytes bytes = src.serialize_as_flatbuf();
    ov::overlay o;
    try {
        o.deserialize_from_flatbuf(bytes.data(), bytes.size());
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid cast to enum");
    }
    // Modules read before the failure remain; c, after it, is never reached.
    EXPECT_EQ(o.get_module_names(), (std::vector<std::string>{"a"}));

    ov::overlay ok;
    // 52 is the highest class the reader accepts.
    ok.add_module(static_cast<ModuleClassIdx>(52), ov::placement_dsp0, "x");
    EXPECT_EQ(ov::overlay(ok.serialize_as_flatbuf()).modules().at("x")->get_module_class(),
              static_cast<ModuleClassIdx>(52));
}

TEST(OverlayFlatbuf, EmptyAndDamagedBuffersAreRefused) {
    using ::testing::HasSubstr;
    EXPECT_THAT(error_of({}), HasSubstr("overlay buffer is empty"));
    const Bytes good = example().serialize_as_flatbuf();
    // Every prefix tried, from 1 byte to one short of the full size, must be reported as damaged.
    for (std::size_t cut : {std::size_t{1}, std::size_t{3}, std::size_t{8}, good.size() / 2, good.size() - 1}) {
        EXPECT_THAT(error_of(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut))),
                    HasSubstr("overlay buffer is damaged"))
            << cut;
    }
    Bytes wild_root = good;
    // Setting the top byte of the little-endian root offset sends the root far past the end.
    wild_root[3] = 0x7F;
    EXPECT_THAT(error_of(wild_root), HasSubstr("overlay buffer is damaged"));
    Bytes garbage(64, 0xFF);
    EXPECT_THAT(error_of(garbage), HasSubstr("overlay buffer is damaged"));
    // Every single-byte corruption is either refused or read without harm.
    for (std::size_t i = 0; i < good.size(); ++i) {
        Bytes bad = good;
        bad[i] ^= 0xA5;
        try {
            // Construction may throw any std::exception; the loop only requires that each
            // corrupted buffer is handled without crashing.
            ov::overlay o(bad);
        } catch (const std::exception&) {
        }
    }
}

TEST(OverlayFlatbuf, IncompleteBuffersAreRefused) {
    namespace fb = ci::fb;
    using ::testing::HasSubstr;
    {
        flatbuffers::FlatBufferBuilder builder;
        // A root table with no fields lacks the module list.
        fb::OverlayFbBuilder root(builder);
        builder.Finish(root.Finish());
        const Bytes bytes(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
        EXPECT_THAT(error_of(bytes), HasSubstr("overlay buffer has no module list"));
    }
    // Module a showed that class and placement may be left out, so the case with a name fails only
    // because the control vector is missing; the case without a name also lacks the name.
    for (bool with_name : {false, true}) {
        flatbuffers::FlatBufferBuilder builder;
        // The string is created before the module builder starts, since a FlatBufferBuilder cannot
        // create a string while a table is open.
        const auto name = builder.CreateString("m");
        fb::ModuleFbBuilder m(builder);
        if (with_name) {
            m.add_mod_instance_name(name);
        }
        m.add_mod_class_id(2);
        const auto module_offset = m.Finish();
        const auto modules = builder.CreateVector(std::vector<flatbuffers::Offset<fb::ModuleFb>>{module_offset});
        builder.Finish(fb::CreateOverlayFb(builder, modules));
        const Bytes bytes(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
        EXPECT_THAT(error_of(bytes), HasSubstr("overlay buffer has an incomplete module")) << with_name;
    }
}
