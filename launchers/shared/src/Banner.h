// The product word drawn over five lines, shown when a launcher starts.
#pragma once

#include <QString>

namespace zantero {

// The five lines of the drawing, joined by line breaks (no break before or after).
QString bannerArt();

}  // namespace zantero
