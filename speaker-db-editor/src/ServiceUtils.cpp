// Conversions between Qt variants and JSON values, the web folder look-up, the
// input-name split, and the speaker-database loader with its FlatBuffers cache
// (compiled into the program, called by nothing yet).
#include "ServiceUtils.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <QVariantList>

#include "FileAccess.h"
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
            // The client's text, cut as a path is.
            QDebug debug = qDebug();
            debug << "Error parsing number from string:";
            quotePath(debug, QString::fromStdString(value));
            debug << e.what();
        }
    }
    return result;
}

using lumeko::common::speakerdb::JsonSpeakerDatabase;
using lumeko::server::HostInterface;

namespace {

namespace fs = std::filesystem;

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

// A folder of this call's own beside `target` (so on the same file system, to be renamed into
// place); removed with everything in it unless it was moved.
class PrivateFolder {
public:
    explicit PrivateFolder(const fs::path& target) {
        const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
        HostInterface::mkdir_p(parent.string());
        std::string pattern = (parent / ("." + target.filename().string() + ".unpack-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot create a folder beside " + target.string() + ": " + std::strerror(errno));
        path_ = std::move(pattern);
    }
    ~PrivateFolder() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    const std::string& path() const { return path_; }
    void released() { path_.clear(); }

private:
    std::string path_;
};

// Puts the folder in the place of `target` in one step; what was there before is swapped into
// the private folder's name and removed with it.
void moveIntoPlace(PrivateFolder& folder, const std::string& target) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        if (::rename(folder.path().c_str(), target.c_str()) == 0) {
            folder.released();
            return;
        }
        if (errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR && errno != EISDIR) break;
        if (::renameat2(AT_FDCWD, folder.path().c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) return;
        if (errno != ENOENT) break;  // gone in between: place it again
    }
    throw std::runtime_error("cannot move the unpacked folder to " + target + ": " + std::strerror(errno));
}

// Writes a private file beside `path` and renames it into place: readers see the old file or the
// new one, never a part. Returns the new file's checksum (read before any other writer can touch it).
std::string replaceFile(const std::string& path, const std::vector<std::uint8_t>& bytes, bool withChecksum) {
    std::string temporary = path + ".part-XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    ::close(fd);
    try {
        HostInterface::writeAll(temporary, bytes);
        std::string checksum = withChecksum ? HostInterface::checkSumFile(temporary) : std::string();
        if (::rename(temporary.c_str(), path.c_str()) != 0)
            throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
        return checksum;
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

}  // namespace

// Callers at once (threads or processes in the same working folder) never see each other's
// half-written files: each unpacks into a folder of its own, reads the text from there and only
// then moves the folder into place; the cache files are replaced whole.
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
    PrivateFolder unpacked(name);
    HostInterface::unzip(databaseFile, unpacked.path());
    database.fromJson(HostInterface::readAllAsString(unpacked.path() + "/database.json"));
    try {
        moveIntoPlace(unpacked, name);
    } catch (const std::exception& e) {
        // The database is read; only the unpacked files are not kept.
        qWarning() << "Unpacked speaker database not kept:" << e.what();
    }

    // The checksums go last: a cache cut short by a failure never matches them.
    try {
        const std::string cacheChecksum = replaceFile(cacheFile, database.toFlatbufferData(), true);
        const std::string sums = checksum + cacheChecksum;
        replaceFile(checksumFile, std::vector<std::uint8_t>(sums.begin(), sums.end()), false);
    } catch (const std::exception& e) {
        // The database is read; only the next load is slower.
        qWarning() << "Speaker database cache not written:" << QString::fromStdString(cacheFile) << e.what();
    }
    return database;
}

}  // namespace lumeko::services
