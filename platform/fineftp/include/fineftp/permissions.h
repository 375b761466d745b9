// Rights of an FTP account: a bit set, one bit per kind of file or folder operation. The server honours
// FileRead and DirList; the write bits are accepted but grant nothing (every change is refused).
#pragma once

namespace fineftp {

enum class Permission : int {
    FileRead = (1 << 0),
    FileWrite = (1 << 1),
    FileAppend = (1 << 2),
    FileDelete = (1 << 3),
    FileRename = (1 << 4),

    DirList = (1 << 5),
    DirCreate = (1 << 6),
    DirDelete = (1 << 7),
    DirRename = (1 << 8),

    None = 0,
    ReadOnly = FileRead | DirList,
    All = FileRead | FileWrite | FileAppend | FileDelete | FileRename | DirList | DirCreate | DirDelete | DirRename,
};

constexpr Permission operator~(Permission a) { return static_cast<Permission>(~static_cast<int>(a)); }
constexpr Permission operator|(Permission a, Permission b) {
    return static_cast<Permission>(static_cast<int>(a) | static_cast<int>(b));
}
constexpr Permission operator&(Permission a, Permission b) {
    return static_cast<Permission>(static_cast<int>(a) & static_cast<int>(b));
}
constexpr Permission operator^(Permission a, Permission b) {
    return static_cast<Permission>(static_cast<int>(a) ^ static_cast<int>(b));
}
constexpr Permission& operator|=(Permission& a, Permission b) { return a = a | b; }
constexpr Permission& operator&=(Permission& a, Permission b) { return a = a & b; }
constexpr Permission& operator^=(Permission& a, Permission b) { return a = a ^ b; }

}  // namespace fineftp
