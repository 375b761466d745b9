// Sorts the panel list by instance name and filters it by a text, for the window's table.
#include "FilterProxyModel.h"

FilterProxyModel::FilterProxyModel(QObject* parent) : QSortFilterProxyModel(parent)
{
    sort(0, Qt::AscendingOrder);
}

void FilterProxyModel::setFilterString(const QString& string)
{
    setFilterCaseSensitivity(Qt::CaseInsensitive);
    setFilterFixedString(string);
}

void FilterProxyModel::setSortOrder(bool checked)
{
    sort(0, checked ? Qt::DescendingOrder : Qt::AscendingOrder);
}
