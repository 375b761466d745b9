// The start banner's drawing: the letters set side by side at the same spacing, so the
// word reads as one.
#include "Banner.h"

namespace zantero {

QString bannerArt() {
    return QStringLiteral(
        "                    _\n"
        " ____  __ _  _ __  | |_   ___  _ __   ___\n"
        "|_  / / _` || '_ \\ | __| / _ \\| '__| / _ \\\n"
        " / / | (_| || | | || |_ |  __/| |   | (_) |\n"
        "/___| \\__,_||_| |_| \\__| \\___||_|    \\___/");
}

}  // namespace zantero
