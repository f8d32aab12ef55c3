/*
 * Turns each new list of rows into the smallest set of removals, moves, inserts and value changes
 * this key-based walk finds. setRows() first drops vanished keys, then settles positions from the
 * top down, changing `_rows` between the matching begin and end calls as Qt's model contract
 * requires. data() and get() read the same `_rows`, which holds each key once.
 */
#include "core/presentation/models/keyed_list_model.h"

namespace paxlume {

namespace {

constexpr int kRowRole = Qt::UserRole;

} // namespace

KeyedListModel::KeyedListModel(QByteArrayList roles, QByteArray keyRole, QObject *parent)
    : QAbstractListModel(parent)
    , _roles(std::move(roles))
    , _keyRole(QString::fromUtf8(keyRole))
{
    _roleNames.insert(kRowRole, QByteArrayLiteral("row"));
    for (int i = 0; i < _roles.size(); ++i)
        _roleNames.insert(kRowRole + 1 + i, _roles.at(i));
}

QString KeyedListModel::_keyOf(const QVariantMap &row) const
{
    // A row without the key role gets an empty key, so just the first such row of an update
    // survives.
    return row.value(_keyRole).toString();
}

void KeyedListModel::setRows(const QList<QVariantMap> &incoming)
{
    // The new rows with repeated keys dropped, and where each key goes.
    QList<QVariantMap> next;
    QHash<QString, int> nextIndex;
    next.reserve(incoming.size());
    for (const auto &row : incoming) {
        const QString key = _keyOf(row);
        if (nextIndex.contains(key))
            continue;
        nextIndex.insert(key, int(next.size()));
        next.append(row);
    }
    const int countBefore = count();

    // 1. Rows whose key is gone, from the end, in contiguous runs.
    for (int row = int(_rows.size()) - 1; row >= 0;) {
        // Walking from the end keeps the lower indexes valid after a removal. Shown A B C D with C
        // A E incoming: D goes, C stays, B goes, leaving A C.
        if (nextIndex.contains(_keyOf(_rows.at(row)))) {
            --row;
            continue;
        }
        int first = row;
        while (first > 0 && !nextIndex.contains(_keyOf(_rows.at(first - 1))))
            --first;
        beginRemoveRows({}, first, row);
        _rows.remove(first, row - first + 1);
        endRemoveRows();
        row = first - 1;
    }

    // 2. Position by position: keep, move a later row up, or insert; then update changed values.
    for (int position = 0; position < next.size(); ++position) {
        const QVariantMap &wanted = next.at(position);
        const QString key = _keyOf(wanted);
        if (position < _rows.size() && _keyOf(_rows.at(position)) == key) {
            // in place
        } else {
            // Rows above `position` are settled, so the search starts below it. With A C shown and
            // C A E wanted, C moves from 1 to 0, A is then in place and E is inserted at 2.
            int from = -1;
            for (int row = position + 1; row < _rows.size(); ++row) {
                if (_keyOf(_rows.at(row)) == key) {
                    from = row;
                    break;
                }
            }
            if (from >= 0) {
                // The destination is the row to insert before; for an upward move that equals the
                // final index, as in QList::move().
                beginMoveRows({}, from, from, {}, position);
                _rows.move(from, position);
                endMoveRows();
            } else {
                beginInsertRows({}, position, position);
                _rows.insert(position, wanted);
                endInsertRows();
                continue;
            }
        }
        if (_rows.at(position) != wanted) {
            _rows[position] = wanted;
            // No roles are listed, so views reread every role of the row.
            const QModelIndex changed = index(position);
            Q_EMIT dataChanged(changed, changed);
        }
    }
    if (count() != countBefore)
        Q_EMIT countChanged();
}

QVariantMap KeyedListModel::get(int row) const
{
    return row >= 0 && row < _rows.size() ? _rows.at(row) : QVariantMap();
}

int KeyedListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : count();
}

QVariant KeyedListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= _rows.size())
        return {};
    const QVariantMap &row = _rows.at(index.row());
    if (role == kRowRole)
        return row;
    const auto name = _roleNames.constFind(role);
    return name == _roleNames.cend() ? QVariant() : row.value(QString::fromUtf8(name.value()));
}

QHash<int, QByteArray> KeyedListModel::roleNames() const
{
    return _roleNames;
}

} // namespace paxlume
