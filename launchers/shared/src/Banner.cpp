// The start banner's drawing.
#include "Banner.h"

namespace zantero {

QString bannerArt() {
    return QStringLiteral(
        "                   _\n"
        " ______ _ _ __    | |_ ___ _ __ ___\n"
        "|_  / _` | '_ \\   | __/ _ \\ '__/ _ \\\n"
        " / / (_| | | | |  | ||  __/ | | (_) |\n"
        "/___\\__,_|_| |_|   \\__\\___|_|  \\___/");
}

}  // namespace zantero
