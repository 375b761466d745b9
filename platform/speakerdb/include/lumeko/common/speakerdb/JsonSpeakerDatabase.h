// A speaker database held as its JSON document, read from JSON text or from its FlatBuffers form
// (the form a cache keeps, loaded without parsing text).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumeko::common::speakerdb {

class JsonSpeakerDatabase {
public:
    // Containers (objects and arrays) may nest this deep; deeper documents are refused.
    static constexpr int maxNesting = 64;

    // An empty database.
    JsonSpeakerDatabase() = default;

    // Replaces the contents with the database in the JSON text. Throws std::runtime_error for text
    // that is not JSON or nests deeper than maxNesting; the contents are then unchanged.
    void fromJson(const std::string& text);
    // Replaces the contents with a buffer that toFlatbufferData made. The bytes are verified first:
    // damaged or foreign bytes throw std::runtime_error and leave the contents unchanged.
    void fromFlatbuffer(const std::vector<std::uint8_t>& data);
    // The FlatBuffers form; the same document always gives the same bytes. Throws std::length_error
    // for a document whose form would exceed 1 GiB.
    std::vector<std::uint8_t> toFlatbufferData() const;

    // True until something has been loaded (or after loading the JSON text "null").
    bool empty() const { return document_.is_null(); }
    const nlohmann::json& document() const { return document_; }

private:
    nlohmann::json document_;
};

}  // namespace lumeko::common::speakerdb
