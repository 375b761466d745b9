// Helpers the entry point and the backend share: Qt variants <-> JSON values,
// the web folder's location and the split of an input name such as "Analog 2";
// and a speaker-database loader with a file cache that nothing calls yet.
#pragma once

#include <string>

#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <nlohmann/json.hpp>

namespace lumeko::common::speakerdb {
class JsonSpeakerDatabase;
}

namespace lumeko::services {

struct InputName {
    std::string name;
    int number = 0;
};

nlohmann::json variantToJson(const QVariant& value);
nlohmann::json variantMapToJson(const QVariantMap& map);
QVariant jsonToVariant(const nlohmann::json& value);
QVariantMap jsonToVariantMap(const nlohmann::json& value);

// The absolute, cleaned path of folder + "/.."; warns when it does not exist.
QString applicationParentDirectory(const QString& folder);
// The absolute, cleaned path of folder + "/../.."; warns when it does not exist.
QString developmentRootDirectory(const QString& folder);
// The folder `name` ("/hollin") beside the base folder, or where a development
// tree or an installation keeps it; always returns a path.
QString findDirectory(const QString& base, const QString& name);

InputName splitInputName(const std::string& value);

// The production database "fixtures/lumekocommon-speakerdb/production/<name>.sdb" (relative to the
// working folder), read through the FlatBuffers cache <name>.bfbs while <name>.bfbs.checksum still
// matches both files, otherwise unpacked into the folder <name> and read from its "database.json",
// which rebuilds the cache. Empty when the database file does not exist. Throws std::runtime_error
// (or a std::filesystem::filesystem_error) when the database file cannot be unpacked or read.
lumeko::common::speakerdb::JsonSpeakerDatabase loadCachedSpeakerDatabase(const std::string& name);

}  // namespace lumeko::services
