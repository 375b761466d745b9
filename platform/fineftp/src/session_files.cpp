// File and folder commands answered on the control connection: SIZE and MDTM; DELE, MKD, RMD and
// RNFR/RNTO are refused.
#include "session.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "listing.h"
#include "local_folder.h"
#include "virtual_path.h"

namespace fineftp::detail {

namespace {

// The status of the regular file an FTP path names in the account's folder.
bool regularFile(const std::string& root, const std::string& virt, struct ::stat& st) {
    const auto folder = LocalFolder::open(root);
    int error = 0;
    const FileHandle file = folder ? folder->openEntry(virt, O_PATH, error) : FileHandle();
    return file.valid() && ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void Session::cmdSize(const std::string& arg) {
    if (!allowed(Permission::FileRead))
        return reply(550, "Permission denied.");
    struct ::stat st {};
    if (!regularFile(account_.root, joinVirtual(cwd_, arg), st))
        return reply(550, "Could not get file size.");
    reply(213, std::to_string(st.st_size));
}

void Session::cmdMdtm(const std::string& arg) {
    if (!allowed(Permission::FileRead))
        return reply(550, "Permission denied.");
    struct ::stat st {};
    if (!regularFile(account_.root, joinVirtual(cwd_, arg), st))
        return reply(550, "Could not get file modification time.");
    reply(213, mdtmTime(st.st_mtime));
}

// DELE, MKD, RMD, RNFR and RNTO: the served folder is never changed, whatever rights the account has.
void Session::cmdRefuseChange(const std::string&) { reply(550, "Permission denied."); }

}  // namespace fineftp::detail
