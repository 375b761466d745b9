// Helpers the entry point and the backend share: Qt variants <-> JSON values,
// the web folder's location and the split of an input name such as "Analog 2".
#pragma once

#include <string>

#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <nlohmann/json.hpp>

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

}  // namespace lumeko::services
