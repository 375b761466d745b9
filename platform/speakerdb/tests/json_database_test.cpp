// The JSON speaker database: its FlatBuffers form gives back every value with its
// kind, bad JSON is refused, and damaged or hostile buffers are refused without
// reading out of bounds or expanding beyond their size.
#include "lumeko/common/speakerdb/JsonSpeakerDatabase.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speaker_database_generated.h"

using lumeko::common::speakerdb::JsonSpeakerDatabase;
using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;
namespace fb = lumeko::common::speakerdb::fb;

namespace {

// Equal values of equal kinds all the way down (1 and 1u and 1.0 compare equal in nlohmann).
void expectSame(const json& a, const json& b, const std::string& where = "$")
{
    // Kinds are compared first because nlohmann gives signed, unsigned and floating numbers
    // distinct types. ASSERT only ends this call, so a mismatch deep down still lets the caller go
    // on checking the remaining members.
    ASSERT_EQ(a.type(), b.type()) << where;
    if (a.is_object()) {
        ASSERT_EQ(a.size(), b.size()) << where;
        for (const auto& [key, value] : a.items()) {
            // Members are matched by key, so their order in the two documents does not matter.
            ASSERT_TRUE(b.contains(key)) << where << "." << key;
            expectSame(value, b.at(key), where + "." + key);
        }
    } else if (a.is_array()) {
        ASSERT_EQ(a.size(), b.size()) << where;
        for (std::size_t i = 0; i < a.size(); ++i)
            expectSame(a[i], b[i], where + "[" + std::to_string(i) + "]");
    } else {
        EXPECT_EQ(a.dump(), b.dump()) << where;  // also tells -0.0 from 0.0
    }
}

JsonSpeakerDatabase fromJson(const std::string& text)
{
    JsonSpeakerDatabase db;
    db.fromJson(text);
    return db;
}

// Wraps the number 1 in the given count of containers: nested(2, true) is {"k":{"k":1}} and
// nested(2, false) is [[1]].
std::string nested(int levels, bool objects)
{
    std::string text;
    for (int i = 0; i < levels; ++i)
        text += objects ? "{\"k\":" : "[";
    text += "1";
    for (int i = 0; i < levels; ++i)
        text += objects ? "}" : "]";
    return text;
}

// Wraps the root value in a Database table and stamps the file identifier. The finished bytes are
// copied out because they live in the builder, which the caller discards.
Bytes finish(flatbuffers::FlatBufferBuilder& b, flatbuffers::Offset<fb::Value> root)
{
    b.Finish(fb::CreateDatabase(b, root), fb::DatabaseIdentifier());
    return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// Loading must fail and leave the earlier contents as they were.
void expectRefused(const Bytes& data, const std::string& what)
{
    // Starting from a loaded document shows that a refused load neither clears it nor leaves part
    // of the new data in it.
    JsonSpeakerDatabase db = fromJson(R"({"kept":1})");
    EXPECT_THROW(db.fromFlatbuffer(data), std::runtime_error) << what;
    EXPECT_EQ(db.document(), json::parse(R"({"kept":1})")) << what;
}

}  // namespace

TEST(JsonSpeakerDatabase, EmptyUntilLoaded)
{
    const JsonSpeakerDatabase empty;
    EXPECT_TRUE(empty.empty());
    JsonSpeakerDatabase back = fromJson("[1]");
    // A database that never loaded anything still serializes, and loading that form replaces the
    // earlier [1] with nothing.
    back.fromFlatbuffer(empty.toFlatbufferData());
    EXPECT_TRUE(back.empty());
    // An empty JSON object counts as loaded, so empty() tells an absent document apart from an
    // empty one.
    EXPECT_FALSE(fromJson("{}").empty());
}

TEST(JsonSpeakerDatabase, FlatbufferFormGivesBackEveryValueAndKind)
{
    // The documents cover the largest unsigned and the extreme signed 64-bit integers, negative
    // zero, the smallest subnormal and a near-largest double, and a NUL inside a string. They also
    // include a surrogate pair, an empty key, a repeated key, bare scalars as the root, and both
    // container kinds at exactly the nesting limit.
    const std::vector<std::string> documents = {
        R"({"speakers":[{"name":"XS 12","delay_ms":1.25,"polarity":true,"eq":[{"f":100,"gain":-3.5,"q":0.7}]}],
            "version":3,"notes":null})",
        R"([null,true,false,0,-1,1,18446744073709551615,-9223372036854775808,9223372036854775807])",
        R"([0.1,-0.0,1e308,5e-324,1.0,-2.5e-7])",
        R"({"L\u00e4ut\u00dfprecher \ud83d\udd0a":"a\u0000b","":"","\t":[{}, [], ""]})",
        R"("just text")",
        R"(42)",
        R"({"a":1,"a":2.0})",
        nested(JsonSpeakerDatabase::maxNesting, true),
        nested(JsonSpeakerDatabase::maxNesting, false),
    };
    for (const auto& text : documents) {
        SCOPED_TRACE(text.substr(0, 80));
        const JsonSpeakerDatabase original = fromJson(text);
        const Bytes bytes = original.toFlatbufferData();
        JsonSpeakerDatabase back;
        back.fromFlatbuffer(bytes);
        expectSame(original.document(), back.document());
        // The same document gives the same bytes, so a rebuilt cache has the same checksum.
        EXPECT_EQ(back.toFlatbufferData(), bytes);
        // A fresh parse of the same text gives identical bytes as well, so the encoding depends
        // only on the document and not on the object's history.
        EXPECT_EQ(fromJson(text).toFlatbufferData(), bytes);
    }
}

TEST(JsonSpeakerDatabase, LargeDatabaseComesBackFromItsFlatbufferForm)
{
    // More values than the FlatBuffers verifier accepts by default, laid out as the writer does.
    constexpr int count = 1'100'000;
    flatbuffers::FlatBufferBuilder b;
    std::vector<flatbuffers::Offset<fb::Value>> items;
    items.reserve(count);
    // Each item is a separate small table, so only the count of values, not their size or depth,
    // tests the verifier's limits.
    for (int i = 0; i < count; ++i)
        items.push_back(fb::CreateValue(b, fb::ValueKind::True));
    const auto list = b.CreateVector(items);
    JsonSpeakerDatabase db;
    // The list goes in the same argument slot as in the other Array values built in this file.
    db.fromFlatbuffer(finish(b, fb::CreateValue(b, fb::ValueKind::Array, 0, 0, 0.0, 0, list)));
    // Every value must come back, including the last one as a true boolean.
    ASSERT_EQ(db.document().size(), std::size_t{count});
    EXPECT_TRUE(db.document().back().get<bool>());
}

TEST(JsonSpeakerDatabase, RefusesBadJsonAndKeepsItsContents)
{
    // The cases are empty text, an unclosed object, a trailing comma, a cut-off literal, a missing
    // colon, a byte that is not UTF-8, and a lone surrogate escape. The rest are two documents in
    // a row, one level past the nesting limit for each container kind, and 100000 unclosed
    // brackets.
    const std::vector<std::string> texts = {
        "", "{", "[1,]", "nul", R"({"a" 1})", "\xff", R"("\ud800")", "{} {}",
        nested(JsonSpeakerDatabase::maxNesting + 1, true), nested(JsonSpeakerDatabase::maxNesting + 1, false),
        std::string(100000, '['),
    };
    for (const auto& text : texts) {
        // Each parse starts from a loaded document, so a failed parse must leave that document
        // unchanged.
        JsonSpeakerDatabase db = fromJson(R"({"kept":1})");
        EXPECT_THROW(db.fromJson(text), std::runtime_error) << text.substr(0, 40);
        EXPECT_EQ(db.document(), json::parse(R"({"kept":1})")) << text.substr(0, 40);
    }
}

TEST(JsonSpeakerDatabase, RefusesForeignAndDamagedBytes)
{
    const Bytes good = fromJson(R"({"speakers":[{"name":"XS 12","gain":-3.5,"ids":[1,2,3]}]})").toFlatbufferData();
    Bytes otherId = good;
    // FlatBuffers place the 4-byte identifier right after the 4-byte root offset, so byte 4 is its
    // first character.
    otherId[4] = 'X';  // the file identifier
    const std::string text = R"({"speakers":[]})";
    // Each case is too short to hold a header, carries the wrong identifier, is truncated, or is
    // not a FlatBuffer at all.
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"empty", {}},
        {"four bytes", {4, 0, 0, 0}},
        {"other identifier", otherId},
        {"cut in half", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2))},
        {"cut by one", Bytes(good.begin(), good.end() - 1)},
        {"JSON text", Bytes(text.begin(), text.end())},
        {"zeros", Bytes(good.size(), 0)},
        {"ones", Bytes(good.size(), 0xFF)},
    };
    for (const auto& [what, bytes] : cases)
        expectRefused(bytes, what);

    // Any changed byte either loads as some database or is refused; it never reads out of bounds
    // (the sanitizer build watches).
    for (std::size_t i = 0; i < good.size(); ++i) {
        // Each byte gets three flips: the low bit, the high bit and all eight bits.
        for (const std::uint8_t flip : {0x01, 0x80, 0xFF}) {
            Bytes bad = good;
            bad[i] ^= flip;
            JsonSpeakerDatabase db;
            // Either outcome is accepted. Dumping a loaded result walks every value, so anything
            // the loader let through is read in full.
            try {
                db.fromFlatbuffer(bad);
                (void)db.document().dump();
            } catch (const std::runtime_error&) {
            }
        }
    }
}

TEST(JsonSpeakerDatabase, RefusesBuffersThatExpandBeyondTheirSize)
{
    {
        // One 64 KiB text referred to by 4096 values: 256 MiB once read.
        flatbuffers::FlatBufferBuilder b;
        // Every item reuses this one string offset, so the buffer holds the text only once.
        const auto shared = b.CreateString(std::string(64 * 1024, 'x'));
        std::vector<flatbuffers::Offset<fb::Value>> items;
        for (int i = 0; i < 4096; ++i)
            items.push_back(fb::CreateValue(b, fb::ValueKind::String, 0, 0, 0.0, shared));
        const auto list = b.CreateVector(items);
        expectRefused(finish(b, fb::CreateValue(b, fb::ValueKind::Array, 0, 0, 0.0, 0, list)), "shared text");
    }
    {
        // One array of 100 values referred to 5000 times: half a million values from 21 KB.
        flatbuffers::FlatBufferBuilder b;
        std::vector<flatbuffers::Offset<fb::Value>> leaves;
        for (int i = 0; i < 100; ++i)
            leaves.push_back(fb::CreateValue(b, fb::ValueKind::Integer, i));
        const auto leafList = b.CreateVector(leaves);
        const auto child = fb::CreateValue(b, fb::ValueKind::Array, 0, 0, 0.0, 0, leafList);
        // All 5000 entries are copies of one offset, so the 100-value array is stored once but is
        // referred to 5000 times.
        const std::vector<flatbuffers::Offset<fb::Value>> items(5000, child);
        const auto list = b.CreateVector(items);
        expectRefused(finish(b, fb::CreateValue(b, fb::ValueKind::Array, 0, 0, 0.0, 0, list)), "shared subtree");
    }
    {
        // A chain far deeper than any database nests: refused before it is walked.
        flatbuffers::FlatBufferBuilder b;
        auto value = fb::CreateValue(b, fb::ValueKind::Null);
        // Each step wraps the previous value in a one-element array, so the final root sits 100000
        // arrays deep.
        for (int i = 0; i < 100000; ++i) {
            const std::vector<flatbuffers::Offset<fb::Value>> one{value};
            const auto list = b.CreateVector(one);
            value = fb::CreateValue(b, fb::ValueKind::Array, 0, 0, 0.0, 0, list);
        }
        expectRefused(finish(b, value), "deep chain");
    }
}

TEST(JsonSpeakerDatabase, RefusesValuesJsonCannotHold)
{
    using Make = flatbuffers::Offset<fb::Value> (*)(flatbuffers::FlatBufferBuilder&);
    // Each case builds a buffer that is well formed as a FlatBuffer but holds a value that has no
    // JSON form.
    const std::vector<std::pair<std::string, Make>> cases = {
        {"text that is not UTF-8",
         [](flatbuffers::FlatBufferBuilder& b) {
             const auto s = b.CreateString("\xff\xfe speaker");
             return fb::CreateValue(b, fb::ValueKind::String, 0, 0, 0.0, s);
         }},
        {"unknown kind", [](flatbuffers::FlatBufferBuilder& b) { return fb::CreateValue(b, fb::ValueKind(99)); }},
        {"member without value",
         [](flatbuffers::FlatBufferBuilder& b) {
             const auto key = b.CreateString("gain");
             // The member is built with its key alone and no value.
             const std::vector<flatbuffers::Offset<fb::Member>> members{fb::CreateMember(b, key)};
             const auto list = b.CreateVector(members);
             return fb::CreateValue(b, fb::ValueKind::Object, 0, 0, 0.0, 0, 0, list);
         }},
    };
    for (const auto& [what, make] : cases) {
        // Each case gets its own builder, so no case's data ends up in the next buffer.
        flatbuffers::FlatBufferBuilder b;
        const auto root = make(b);
        expectRefused(finish(b, root), what);
    }
}
