// Keyword-server selection: log, compare with the current one, hand on.
#include "KeywordServerSelection.h"

#include "launchercategory.h"

namespace {
// Created before the entry point, destroyed at exit.
LKeywordServerSelection selection;
}  // namespace

LKeywordServerSelection& keywordServerSelection() { return selection; }

void LKeywordServerSelection::url(const QString& url, bool reload) {
    qCInfo(launcher) << "LKeywordServerSelection::url" << url;
    if (url == currentUrl && !reload) return;
    currentUrl = url;
    if (selectionCallback) selectionCallback(url, reload);
}
