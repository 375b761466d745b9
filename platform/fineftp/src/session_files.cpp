// File and folder commands answered on the control connection: SIZE and MDTM; DELE, MKD, RMD and
// RNFR/RNTO are refused.
#include "session.h"

#include <filesystem>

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

// DELE, MKD, RMD, RNFR and RNTO: the served folder is never changed, whatever rights the account has.
void Session::cmdRefuseChange(const std::string&) { reply(550, "Permission denied."); }

}  // namespace fineftp::detail
