// Conversions between Qt variants and JSON values, the web folder look-up, the
// input-name split, and the speaker-database loader with its FlatBuffers cache
// (compiled into the program, called by nothing yet).
#include "ServiceUtils.h"

#include <cctype>
#include <exception>
#include <stdexcept>

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <QVariantList>

#include "lumeko/checked.h"
#include "lumeko/common/speakerdb/JsonSpeakerDatabase.h"
#include "lumeko/server/HostInterface.h"

namespace lumeko::services {

nlohmann::json variantToJson(const QVariant& value) {
    if (!value.isValid()) return nullptr;
    switch (value.typeId()) {
    case QMetaType::QVariantMap: {
        auto object = nlohmann::json::object();
        const auto map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) object[it.key().toStdString()] = variantToJson(it.value());
        return object;
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        auto array = nlohmann::json::array();
        for (const auto& element : value.toList()) array.push_back(variantToJson(element));
        return array;
    }
    case QMetaType::QString:
        return value.toString().toStdString();
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
        return static_cast<std::int64_t>(value.toLongLong());
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return static_cast<std::uint64_t>(value.toULongLong());
    case QMetaType::Double:
        return value.toDouble();
    case QMetaType::Nullptr:
        return nullptr;
    default:
        return value.toString().toStdString();
    }
}

nlohmann::json variantMapToJson(const QVariantMap& map) { return variantToJson(QVariant(map)); }

QVariant jsonToVariant(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::object: {
        QVariantMap map;
        for (auto it = value.begin(); it != value.end(); ++it)
            map.insert(QString::fromStdString(it.key()), jsonToVariant(it.value()));
        return map;
    }
    case nlohmann::json::value_t::array: {
        QVariantList list;
        list.reserve(static_cast<qsizetype>(value.size()));
        for (const auto& element : value) list.push_back(jsonToVariant(element));
        return list;
    }
    case nlohmann::json::value_t::string:
        return QString::fromStdString(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean:
        return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
        return static_cast<qlonglong>(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
        // Values beyond the signed range wrap, as the front end never sends them.
        return static_cast<qlonglong>(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
        return value.get<double>();
    default:
        return QVariant();
    }
}

QVariantMap jsonToVariantMap(const nlohmann::json& value) { return jsonToVariant(value).toMap(); }

namespace {

QString cleanAbsolute(const QString& path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

}  // namespace

QString applicationParentDirectory(const QString& folder) {
    const QString path = cleanAbsolute(folder + "/..");
    if (!QFileInfo(path).isDir()) qWarning() << "ApplicationDirectory not found:" << path;
    return path;
}

QString developmentRootDirectory(const QString& folder) {
    const QString path = cleanAbsolute(folder + "/../..");
    if (!QFileInfo(path).isDir()) qWarning() << "DevelopmentProjectDirectory not found:" << path;
    return path;
}

QString findDirectory(const QString& base, const QString& name) {
    const QString parent = applicationParentDirectory(base);
    const QString candidate = cleanAbsolute(parent + "/" + name);
    if (QFileInfo(candidate).isDir()) {
        qDebug() << name << " directory found:" << candidate;
        return candidate;
    }
#ifdef Q_OS_WIN
    // A Windows development tree keeps its dependencies two levels above the program.
    const QString root = developmentRootDirectory(base);
    const QString dev = cleanAbsolute(root + "/dependencies" + name);
    if (QFileInfo(dev).isDir()) {
        qWarning() << name << " directory from development environment used:" << dev;
        return dev;
    }
#else
    // On Linux the data of an installed program lives in <prefix>/share beside <prefix>/bin.
    const QString shared = cleanAbsolute(parent + "/share" + name);
    if (QFileInfo(shared).isDir()) {
        qDebug() << name << " directory found:" << shared;
        return shared;
    }
#endif
    qWarning() << name << " directory not found:" << candidate;
    return candidate;
}

InputName splitInputName(const std::string& value) {
    InputName result;
    std::size_t pos = 0;
    while (pos < value.size() && !std::isdigit(static_cast<unsigned char>(value[pos]))) ++pos;
    std::size_t end = pos;
    while (end > 0 && std::isspace(static_cast<unsigned char>(value[end - 1]))) --end;
    result.name = value.substr(0, end);
    if (pos < value.size()) {
        std::size_t last = pos;
        while (last < value.size() && std::isdigit(static_cast<unsigned char>(value[last]))) ++last;
        const std::string digits = value.substr(pos, last - pos);
        try {
            result.number = lumeko::checked::stoi(digits);
        } catch (const std::exception& e) {
            qDebug() << "Error parsing number from string:" << QString::fromStdString(value) << e.what();
        }
    }
    return result;
}

using lumeko::common::speakerdb::JsonSpeakerDatabase;
using lumeko::server::HostInterface;

namespace {

// The speaker-database cache, read when its checksums match the database file's and
// its own and its bytes are sound.
bool readCache(JsonSpeakerDatabase& database, const std::string& cacheFile, const std::string& checksumFile,
               const std::string& databaseChecksum) {
    if (!HostInterface::exists(cacheFile) || !HostInterface::exists(checksumFile)) return false;
    try {
        if (HostInterface::readAllAsString(checksumFile) != databaseChecksum + HostInterface::checkSumFile(cacheFile))
            return false;
        database.fromFlatbuffer(HostInterface::readAll(cacheFile));
        return true;
    } catch (const std::exception& e) {
        // Rebuilt from the database file like a stale cache.
        qWarning() << "Speaker database cache not used:" << QString::fromStdString(cacheFile) << e.what();
        return false;
    }
}

}  // namespace

JsonSpeakerDatabase loadCachedSpeakerDatabase(const std::string& name) {
    JsonSpeakerDatabase database;
    const std::string databaseFile = "fixtures/lumekocommon-speakerdb/production/" + name + ".sdb";
    if (!HostInterface::exists(databaseFile)) return database;

    const std::string checksum = HostInterface::checkSumFile(databaseFile);
    const std::string cacheFile = name + ".bfbs";
    const std::string checksumFile = name + ".bfbs.checksum";
    if (readCache(database, cacheFile, checksumFile, checksum)) return database;

    // Stale or missing cache. The database file is a zip, unpacked afresh so that a
    // changed database never reads an earlier unpacked text.
    const std::string unpacked = name + "/database.json";
    HostInterface::mkdir_p(name);
    HostInterface::remove(unpacked);
    HostInterface::unzip(databaseFile, name);
    database.fromJson(HostInterface::readAllAsString(unpacked));

    // The checksums go last: a cache cut short by a failure never matches them.
    try {
        HostInterface::writeAll(cacheFile, database.toFlatbufferData());
        HostInterface::writeAll(checksumFile, checksum + HostInterface::checkSumFile(cacheFile));
    } catch (const std::exception& e) {
        // The database is read; only the next load is slower.
        qWarning() << "Speaker database cache not written:" << QString::fromStdString(cacheFile) << e.what();
    }
    return database;
}

}  // namespace lumeko::services
