// The JSON speaker database and its FlatBuffers form: JSON text in, a tree of
// FlatBuffers values out and back. Bytes read back are verified and their
// expansion is bounded by their size, so damaged or hostile bytes are refused
// instead of read out of bounds or blown up.
#include "lumeko/common/speakerdb/JsonSpeakerDatabase.h"

#include <cmath>
#include <stdexcept>

#include "speaker_database_generated.h"

namespace lumeko::common::speakerdb {
namespace {

using nlohmann::json;

// Far below the format's 2 GiB limit, so no single step can reach it.
constexpr std::size_t maxBufferSize = std::size_t{1} << 30;

class Writer {
public:
    std::vector<std::uint8_t> write(const json& document)
    {
        flatbuffers::Offset<fb::Value> root;
        if (!document.is_null())
            root = value(document);
        room(64);
        builder_.Finish(fb::CreateDatabase(builder_, root), fb::DatabaseIdentifier());
        return {builder_.GetBufferPointer(), builder_.GetBufferPointer() + builder_.GetSize()};
    }

private:
    void room(std::size_t extra) const
    {
        if (builder_.GetSize() + extra > maxBufferSize)
            throw std::length_error("speaker database: too large for its FlatBuffers form");
    }

    flatbuffers::Offset<flatbuffers::String> text(const std::string& s)
    {
        room(s.size() + 8);
        return builder_.CreateString(s);
    }

    template <typename T>
    flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<T>>> list(
        const std::vector<flatbuffers::Offset<T>>& offsets)
    {
        room(4 * offsets.size() + 8);
        return builder_.CreateVector(offsets);
    }

    flatbuffers::Offset<fb::Value> value(const json& v)
    {
        using Kind = fb::ValueKind;
        switch (v.type()) {
        case json::value_t::boolean:
            return make(v.get<bool>() ? Kind::True : Kind::False);
        case json::value_t::number_integer:
            return make(Kind::Integer, v.get<std::int64_t>());
        case json::value_t::number_unsigned:
            return make(Kind::Unsigned, 0, v.get<std::uint64_t>());
        case json::value_t::number_float:
            return floatNumber(v.get<double>());
        case json::value_t::string:
            return make(Kind::String, 0, 0, text(v.get_ref<const std::string&>()));
        case json::value_t::array: {
            std::vector<flatbuffers::Offset<fb::Value>> items;
            items.reserve(v.size());
            for (const auto& element : v)
                items.push_back(value(element));
            return make(Kind::Array, 0, 0, 0, list(items));
        }
        case json::value_t::object: {
            std::vector<flatbuffers::Offset<fb::Member>> members;
            members.reserve(v.size());
            for (const auto& [key, element] : v.items()) {
                const auto child = value(element);
                const auto name = text(key);
                room(64);
                members.push_back(fb::CreateMember(builder_, name, child));
            }
            return make(Kind::Object, 0, 0, 0, 0, list(members));
        }
        default:  // null; parsed JSON holds no other kind
            return make(Kind::Null);
        }
    }

    flatbuffers::Offset<fb::Value> floatNumber(double d)
    {
        room(64);
        fb::ValueBuilder value(builder_);
        value.add_kind(fb::ValueKind::Float);
        // -0.0 equals the field's default and would be left out, coming back as 0.0.
        builder_.ForceDefaults(d == 0.0 && std::signbit(d));
        value.add_float_number(d);
        builder_.ForceDefaults(false);
        return value.Finish();
    }

    flatbuffers::Offset<fb::Value> make(fb::ValueKind kind, std::int64_t integer = 0, std::uint64_t unsignedInteger = 0,
                                        flatbuffers::Offset<flatbuffers::String> s = 0,
                                        flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::Value>>> items = 0,
                                        flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::Member>>> members = 0)
    {
        room(64);
        return fb::CreateValue(builder_, kind, integer, unsignedInteger, 0.0, s, items, members);
    }

    flatbuffers::FlatBufferBuilder builder_{1024};
};

[[noreturn]] void damaged(const char* why)
{
    throw std::runtime_error(std::string("speaker database: damaged FlatBuffers data (") + why + ")");
}

// Reads a verified buffer. The verifier bounds the depth; the budget bounds the
// values and text copied, as one table or string may be referred to many times.
class Reader {
public:
    explicit Reader(std::size_t size) : budget_(size) {}

    json value(const fb::Value* v)
    {
        if (v == nullptr)
            damaged("missing value");
        spend(4);
        using Kind = fb::ValueKind;
        switch (v->kind()) {
        case Kind::Null:
            return nullptr;
        case Kind::False:
            return false;
        case Kind::True:
            return true;
        case Kind::Integer:
            return v->integer();
        case Kind::Unsigned:
            return v->unsigned_integer();
        case Kind::Float:
            return v->float_number();
        case Kind::String:
            return text(v->text());
        case Kind::Array: {
            json array = json::array();
            if (v->items())
                for (const fb::Value* item : *v->items())
                    array.push_back(value(item));
            return array;
        }
        case Kind::Object: {
            json object = json::object();
            if (v->members())
                for (const fb::Member* member : *v->members()) {
                    if (member == nullptr)
                        damaged("missing member");
                    object[text(member->key())] = value(member->value());
                }
            return object;
        }
        }
        damaged("unknown value kind");
    }

private:
    std::string text(const flatbuffers::String* s)
    {
        if (s == nullptr)
            return {};
        spend(s->size() + 4);
        return s->str();
    }

    void spend(std::size_t bytes)
    {
        if (bytes > budget_)
            damaged("more contents than its size can hold");
        budget_ -= bytes;
    }

    std::size_t budget_;
};

}  // namespace

void JsonSpeakerDatabase::fromJson(const std::string& text)
{
    // Refused while parsing, before a deep document is built.
    const json::parser_callback_t limitNesting = [](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= maxNesting)
            throw std::runtime_error("speaker database: JSON nests deeper than " + std::to_string(maxNesting) +
                                     " levels");
        return true;
    };
    try {
        document_ = json::parse(text, limitNesting);
    } catch (const json::exception& e) {
        throw std::runtime_error(std::string("speaker database: not valid JSON: ") + e.what());
    }
}

void JsonSpeakerDatabase::fromFlatbuffer(const std::vector<std::uint8_t>& data)
{
    if (data.size() < 8 || data.size() >= FLATBUFFERS_MAX_BUFFER_SIZE)
        damaged("size");
    flatbuffers::Verifier::Options options;
    // Database, then a value and a member per level of nesting.
    options.max_depth = 2 * maxNesting + 2;
    // Every table starts at its own aligned word.
    options.max_tables = static_cast<flatbuffers::uoffset_t>(data.size() / 4);
    flatbuffers::Verifier verifier(data.data(), data.size(), options);
    if (!fb::VerifyDatabaseBuffer(verifier))
        damaged("verification failed");

    const fb::Database* database = fb::GetDatabase(data.data());
    json document;
    if (database->root() != nullptr)
        document = Reader(data.size()).value(database->root());
    // Text must be UTF-8, as JSON text is; the check is writing it out.
    try {
        (void)document.dump();
    } catch (const json::exception&) {
        damaged("text is not UTF-8");
    }
    document_ = std::move(document);
}

std::vector<std::uint8_t> JsonSpeakerDatabase::toFlatbufferData() const
{
    return Writer().write(document_);
}

}  // namespace lumeko::common::speakerdb
