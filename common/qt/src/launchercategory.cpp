// The "launcher" category: a function-local static, made on first use.
#include "launchercategory.h"

Q_LOGGING_CATEGORY(launcher, "launcher", QtDebugMsg)
