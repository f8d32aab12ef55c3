// The keyed list model: what views are told for each kind of change (insert, remove, move,
// values changed, nothing changed), never a reset; and a row that moves keeps its delegate.

#include "support/page_test_harness.h"

#include "core/presentation/models/keyed_list_model.h"

#include <QTest>

using namespace paxlume;
using namespace paxlume::test;

namespace {

// "a" or "a=2": key a with title "a" (or "2").
QList<QVariantMap> rowsOf(const QStringList &specs)
{
    QList<QVariantMap> rows;
    for (const QString &spec : specs) {
        const QStringList parts = spec.split(QLatin1Char('='));
        // "b=2" splits into key "b" and title "2"; a plain "a" has no second part, so the title
        // falls back to the key.
        rows.append({{QStringLiteral("key"), parts.first()},
            {QStringLiteral("title"), parts.value(1, parts.first())}});
    }
    return rows;
}

// Reads the keys in row order, so one list comparison checks both which rows are there and where.
QStringList keysOf(const KeyedListModel &model)
{
    QStringList keys;
    for (const auto &row : model.rows())
        keys.append(row.value(QStringLiteral("key")).toString());
    return keys;
}

// What the model told its views, in order.
struct SignalLog {
    QStringList events;

    // The handlers capture this and have no context object, so a log must stay where it was built
    // and outlive the last change made to its model.
    explicit SignalLog(KeyedListModel &model)
    {
        QObject::connect(&model, &QAbstractItemModel::rowsInserted,
            [this](const QModelIndex &, int first, int last) {
                events << QStringLiteral("insert %1-%2").arg(first).arg(last);
            });
        QObject::connect(&model, &QAbstractItemModel::rowsRemoved,
            [this](const QModelIndex &, int first, int last) {
                // Both ends are inclusive, as Qt gives them: "remove 1-2" means two rows went in
                // one step.
                events << QStringLiteral("remove %1-%2").arg(first).arg(last);
            });
        QObject::connect(&model, &QAbstractItemModel::rowsMoved,
            [this](const QModelIndex &, int first, int last, const QModelIndex &, int to) {
                // The target is the row the moved ones are put before, counted before the move:
                // "move 2-2 to 0" takes the third row to the top.
                events << QStringLiteral("move %1-%2 to %3").arg(first).arg(last).arg(to);
            });
        QObject::connect(&model, &QAbstractItemModel::dataChanged,
            [this](const QModelIndex &from, const QModelIndex &to) {
                events << QStringLiteral("changed %1-%2").arg(from.row()).arg(to.row());
            });
        // No data row expects this entry, so a model that resets fails the comparison even when
        // its final rows are right.
        QObject::connect(
            &model, &QAbstractItemModel::modelReset, [this] { events << QStringLiteral("reset"); });
    }
};

} // namespace

class TestKeyedListModel : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void diffsByKey_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("after");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QStringList>("keys");

        QTest::newRow("unchanged: nothing told")
            << QStringList {"a", "b", "c"} << QStringList {"a", "b", "c"} << QStringList {}
            << QStringList {"a", "b", "c"};
        QTest::newRow("insert in the middle")
            << QStringList {"a", "b"} << QStringList {"a", "x", "b"} << QStringList {"insert 1-1"}
            << QStringList {"a", "x", "b"};
        // New rows are told one at a time, each at its final place, not as one range.
        QTest::newRow("from empty")
            << QStringList {} << QStringList {"a", "b"} << QStringList {"insert 0-0", "insert 1-1"}
            << QStringList {"a", "b"};
        QTest::newRow("remove one") << QStringList {"a", "b", "c"} << QStringList {"a", "c"}
                                    << QStringList {"remove 1-1"} << QStringList {"a", "c"};
        // Going from the end keeps the earlier row numbers valid: e goes as row 4, then b and c,
        // neighbours, together as rows 1-2.
        QTest::newRow("remove a run and a single row, from the end")
            << QStringList {"a", "b", "c", "d", "e"} << QStringList {"a", "d"}
            << QStringList {"remove 4-4", "remove 1-2"} << QStringList {"a", "d"};
        QTest::newRow("to empty") << QStringList {"a", "b"} << QStringList {}
                                  << QStringList {"remove 0-1"} << QStringList {};
        QTest::newRow("move the last to the top")
            << QStringList {"a", "b", "c"} << QStringList {"c", "a", "b"}
            << QStringList {"move 2-2 to 0"} << QStringList {"c", "a", "b"};
        QTest::newRow("value changed in place")
            << QStringList {"a", "b"} << QStringList {"a", "b=2"} << QStringList {"changed 1-1"}
            << QStringList {"a", "b"};
        // The change is told after the move, so it names the row's new place: b goes from 1 to 0,
        // then row 0 is changed.
        QTest::newRow("moved and changed")
            << QStringList {"a", "b"} << QStringList {"b=2", "a"}
            << QStringList {"move 1-1 to 0", "changed 0-0"} << QStringList {"b", "a"};
        // Each number counts on the steps before it. Removing b at 1 leaves a, c; moving c from 1
        // to 0 gives c, a; inserting x at 1 gives c, x, a.
        QTest::newRow("removed, inserted and moved at once")
            << QStringList {"a", "b", "c"} << QStringList {"c", "x", "a"}
            << QStringList {"remove 1-1", "move 1-1 to 0", "insert 1-1"}
            << QStringList {"c", "x", "a"};
        // The later "a=2" is dropped whole: it adds no row, and its title does not replace the
        // first one's, so no change is told for row 0.
        QTest::newRow("a repeated key keeps its first row")
            << QStringList {"a"} << QStringList {"a", "b", "a=2"} << QStringList {"insert 1-1"}
            << QStringList {"a", "b"};
    }

    void diffsByKey()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, after);
        QFETCH(QStringList, events);
        QFETCH(QStringList, keys);

        // The order of the role names matters: the check below reads the title as Qt::UserRole +
        // 2. The second argument names the role that tells rows apart.
        KeyedListModel model({"key", "title"}, "key");
        model.setRows(rowsOf(before));
        // Attached only after the first setRows(), so the inserts that fill the model stay out of
        // the log.
        SignalLog log(model);
        model.setRows(rowsOf(after));

        QCOMPARE(log.events, events);
        QCOMPARE(keysOf(model), keys);
        // What a view reads matches the new rows.
        for (int row = 0; row < model.rowCount(); ++row) {
            // Taken from the model's own rows, so the loop checks that data() and get() agree with
            // rows(), value by value.
            const QVariantMap expected = model.rows().at(row);
            QCOMPARE(model.data(model.index(row), Qt::UserRole + 2), expected.value("title"));
            QCOMPARE(model.get(row), expected);
        }
    }

    void aMovedRowKeepsItsDelegate()
    {
        PageHarness harness;
        KeyedListModel model({"key", "title"}, "key");
        model.setRows(rowsOf({"a", "b", "c"}));
        // The repeater fills the delegate's required properties from the roles of the same names,
        // and the key becomes part of the object name by which a row's item is found.
        QVERIFY(harness.loadData(R"(
Column {
    required property var rows
    Repeater {
        model: rows
        AppText {
            required property string key
            required property string title
            objectName: "row-" + key
            text: title
        }
    }
})",
            {{"rows", QVariant::fromValue(&model)}}));
        QQuickItem *delegateOfC = harness.find(QStringLiteral("row-c"));
        QVERIFY(delegateOfC);
        // Becomes null if the delegate is deleted. Comparing addresses alone would not be enough,
        // since a new item could be created at the old one's address.
        const QPointer<QQuickItem> watched(delegateOfC);

        // Moves c from the last row to the first and changes its title in the same call, so the
        // delegate has to survive both.
        model.setRows(rowsOf({"c=moved", "a", "b"}));
        QTRY_COMPARE(harness.find(QStringLiteral("row-c")), delegateOfC);
        QVERIFY(watched);
        // The text is bound to the title role, so this shows that the kept delegate also received
        // the new value.
        QCOMPARE(delegateOfC->property("text").toString(), QStringLiteral("moved"));
        // The column places its children in a later layout pass, so the position is waited for;
        // the first row sits at 0.
        QTRY_COMPARE(delegateOfC->y(), 0.0);
        QVERIFY2(harness.warnings().isEmpty(), qPrintable(harness.warnings().join('\n')));
    }
};

QTEST_MAIN(TestKeyedListModel)
#include "tst_keyed_list_model.moc"
