#pragma once

// The one list model of the screens. Each row is a map of role name to value with a key (the
// value of the key role) that names the row across updates. setRows() diffs the new rows
// against the shown ones by key and tells views only what changed: rows removed, moved,
// inserted, and dataChanged for rows whose values differ; never a reset. So a row's delegate,
// its animations and its place in a view survive every update, the way a card keeps its identity.
//
// A notifier builds the rows from its state (QVariantMap per row) and hands them over; QML
// reads each role by name and the whole row as `row`.

#include <QAbstractListModel>
#include <QByteArrayList>
#include <QHash>
#include <QList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace paxlume {

class KeyedListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by a notifier.")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    // `roles` are the row maps' keys that views read; `keyRole` is one of them. A role named
    // "row" is added: the whole row as a map.
    KeyedListModel(QByteArrayList roles, QByteArray keyRole, QObject *parent = nullptr);

    // Replaces the rows; a later row with the key of an earlier one is dropped.
    void setRows(const QList<QVariantMap> &rows);
    const QList<QVariantMap> &rows() const { return _rows; }

    int count() const { return int(_rows.size()); }
    Q_INVOKABLE QVariantMap get(int row) const;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void countChanged();

private:
    QString _keyOf(const QVariantMap &row) const;

    QByteArrayList _roles;
    QString _keyRole;
    QHash<int, QByteArray> _roleNames;
    QList<QVariantMap> _rows;
};

} // namespace paxlume
