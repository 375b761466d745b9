// File and folder commands answered on the control connection: SIZE, MDTM, DELE, MKD, RMD, RNFR/RNTO.
#include "session.h"

#include <filesystem>
#include <system_error>

#include <sys/stat.h>

#include "listing.h"
#include "virtual_path.h"

namespace fs = std::filesystem;

namespace fineftp::detail {

namespace {

bool regularFile(const fs::path& path, struct ::stat& st) { return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode); }

}  // namespace

void Session::cmdSize(const std::string& arg) {
    if (!allowed(Permission::FileRead))
        return reply(550, "Permission denied.");
    const auto local = resolveLocal(account_.root, joinVirtual(cwd_, arg), Follow::Yes);
    struct ::stat st {};
    if (!local || !local->exists || !regularFile(local->path, st))
        return reply(550, "Could not get file size.");
    reply(213, std::to_string(st.st_size));
}

void Session::cmdMdtm(const std::string& arg) {
    if (!allowed(Permission::FileRead))
        return reply(550, "Permission denied.");
    const auto local = resolveLocal(account_.root, joinVirtual(cwd_, arg), Follow::Yes);
    struct ::stat st {};
    if (!local || !local->exists || !regularFile(local->path, st))
        return reply(550, "Could not get file modification time.");
    reply(213, mdtmTime(st.st_mtime));
}

void Session::cmdDele(const std::string& arg) {
    if (!allowed(Permission::FileDelete))
        return reply(550, "Permission denied.");
    const auto local = resolveLocal(account_.root, joinVirtual(cwd_, arg), Follow::No);
    std::error_code ec;
    if (!local || !local->exists || local->path == local->root ||
        fs::symlink_status(local->path, ec).type() == fs::file_type::directory || !fs::remove(local->path, ec))
        return reply(550, "Delete operation failed.");
    reply(250, "Delete operation successful.");
}

void Session::cmdMkd(const std::string& arg) {
    if (!allowed(Permission::DirCreate))
        return reply(550, "Permission denied.");
    const std::string target = joinVirtual(cwd_, arg);
    const auto local = resolveLocal(account_.root, target, Follow::No);
    std::error_code ec;
    if (!local || local->exists || !fs::create_directory(local->path, ec))
        return reply(550, "Create directory operation failed.");
    std::string quoted;
    for (char c : target)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    reply(257, "\"" + quoted + "\" created");
}

void Session::cmdRmd(const std::string& arg) {
    if (!allowed(Permission::DirDelete))
        return reply(550, "Permission denied.");
    const auto local = resolveLocal(account_.root, joinVirtual(cwd_, arg), Follow::No);
    std::error_code ec;
    if (!local || !local->exists || local->path == local->root ||
        fs::symlink_status(local->path, ec).type() != fs::file_type::directory || !fs::remove(local->path, ec))
        return reply(550, "Remove directory operation failed.");
    reply(250, "Remove directory operation successful.");
}

void Session::cmdRnfr(const std::string& arg) {
    if (!allowed(Permission::FileRename) && !allowed(Permission::DirRename))
        return reply(550, "Permission denied.");
    const auto local = resolveLocal(account_.root, joinVirtual(cwd_, arg), Follow::No);
    if (!local || !local->exists || local->path == local->root)
        return reply(550, "RNFR command failed.");
    std::error_code ec;
    const bool dir = fs::symlink_status(local->path, ec).type() == fs::file_type::directory;
    if (!allowed(dir ? Permission::DirRename : Permission::FileRename))
        return reply(550, "Permission denied.");
    rename_from_ = local->path.string();
    reply(350, "Ready for RNTO.");
}

void Session::cmdRnto(const std::string& arg) {
    if (!allowed(Permission::FileRename) && !allowed(Permission::DirRename))
        return reply(550, "Permission denied.");
    if (rename_pending_.empty())
        return reply(503, "RNFR required first.");
    const auto local = resolveLocal(account_.root, joinVirtual(cwd_, arg), Follow::No);
    std::error_code ec;
    if (!local || local->path == local->root)
        return reply(550, "Rename failed.");
    fs::rename(rename_pending_, local->path, ec);
    if (ec)
        return reply(550, "Rename failed.");
    reply(250, "Rename successful.");
}

}  // namespace fineftp::detail
