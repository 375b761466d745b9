// Sorts the panel list by instance name and filters it by a text, for the window's table.
#pragma once

#include <QSortFilterProxyModel>

class FilterProxyModel : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit FilterProxyModel(QObject* parent = nullptr);

    Q_INVOKABLE void setFilterString(const QString& string);
    Q_INVOKABLE void setSortOrder(bool checked);
};
