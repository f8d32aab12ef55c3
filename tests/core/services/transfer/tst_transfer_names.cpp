// Names and relative paths from peers and the user, made safe before they touch the disk.

#include "core/services/transfer/transfer_names.h"

#include <QTest>

using namespace paxlume;

// Checks the functions that turn names and paths received from others into something that can be
// saved: cleaning one file name, cleaning a relative path, numbering duplicates and testing
// whether a path lies below a root. Qt Test pairs each test slot with the slot of the same name
// plus `_data`, runs it once per table row, and QFETCH takes the cells by column name. The column
// strings and the QFETCH variable names and types therefore have to change together. The functions
// under test are called directly, with no shared state between rows.
class TestTransferNames : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void safeNames_data();
    void safeNames();
    void longNamesAreCutAtCharacterBoundaries_data();
    void longNamesAreCutAtCharacterBoundaries();
    void relativePaths_data();
    void relativePaths();
    void duplicateNames_data();
    void duplicateNames();
    void pathWithin_data();
    void pathWithin();
};

void TestTransferNames::safeNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain") << "photo.jpg"
                           << "photo.jpg";
    QTest::newRow("trimmed") << "  photo.jpg \t"
                             << "photo.jpg";
    QTest::newRow("spaces only") << "   "
                                 << "shared-file";
    QTest::newRow("empty") << ""
                           << "shared-file";
    QTest::newRow("reserved characters") << "a:b?.txt"
                                         << "a_b_.txt";
    // A raw string, so the backslash and the quote stand for themselves: nine characters in, nine
    // underscores out, with no merging of neighbours.
    QTest::newRow("all nine") << R"(\/:*?"<>|)"
                              << "_________";
    QTest::newRow("dot") << "."
                         << "shared-file";
    // Trimming comes before the check for dot names; in the other order " .. " would pass the
    // check and end up as "..".
    QTest::newRow("dot dot") << " .. "
                             << "shared-file";
    QTest::newRow("three dots stay") << "..."
                                     << "...";
    // Only the separators are replaced. The dots may stay because the result is one component and
    // no longer climbs anywhere.
    QTest::newRow("traversal in one name") << "../../etc/x"
                                           << ".._.._etc_x";
    // The explicit length of 7 carries the text past the NUL; without it fromUtf16 would stop
    // after "a".
    QTest::newRow("NUL") << QString::fromUtf16(u"a\u0000b.txt", 7) << "a_b.txt";
    QTest::newRow("control characters")
        << QString::fromUtf16(u"a\nb\rc\u001bd\u007fe\u0085f") << "a_b_c_d_e_f";
    QTest::newRow("hidden file") << ".profile"
                                 << ".profile";
    QTest::newRow("unicode kept") << QStringLiteral("Fotó 📷.jpg") << QStringLiteral("Fotó 📷.jpg");
}

void TestTransferNames::safeNames()
{
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QCOMPARE(safeFileName(name), expected);
}

void TestTransferNames::longNamesAreCutAtCharacterBoundaries_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("extension");
    // 296 letters plus 4 for ".txt" make 300 bytes. The rows below reach 120 * 3 + 4 = 364 and 100
    // * 4 + 4 = 404 bytes in UTF-8, although they have far fewer characters.
    QTest::newRow("ascii 300 bytes") << QString(296, QLatin1Char('a')) + ".txt"
                                     << ".txt";
    // Three bytes each: the cut cannot fall on a byte boundary of the limit.
    QTest::newRow("three-byte characters") << QString(120, QChar(0x20AC)) + ".pdf"
                                           << ".pdf";
    // Surrogate pairs (four bytes in UTF-8) must never be split.
    QTest::newRow("emoji") << QString::fromUtf16(u"📷").repeated(100) + ".jpg"
                           << ".jpg";
    QTest::newRow("no extension") << QString(300, QLatin1Char('b')) << "";
    // An extension this long cannot be kept whole, so the row expects none and the name is simply
    // cut as a prefix.
    QTest::newRow("over-long extension") << "a." + QString(300, QLatin1Char('e')) << "";
}

void TestTransferNames::longNamesAreCutAtCharacterBoundaries()
{
    QFETCH(QString, name);
    QFETCH(QString, extension);
    const QString safe = safeFileName(name);
    const QByteArray utf8 = safe.toUtf8();
    QVERIFY(utf8.size() <= kMaxSafeFileNameBytes);
    // A UTF-8 character takes at most 4 bytes, so stopping before one that does not fit wastes at
    // most 3. A larger gap would mean that more was cut than necessary.
    QVERIFY(utf8.size() > kMaxSafeFileNameBytes - 4);
    // Round-trips: no half character was left behind.
    QCOMPARE(QString::fromUtf8(utf8), safe);
    QVERIFY(!safe.back().isHighSurrogate());
    // Without its extension the result has to be a prefix of the input: shortening drops the end
    // of the stem and replaces nothing.
    QVERIFY(name.startsWith(safe.left(safe.size() - extension.size())));
    if (!extension.isEmpty())
        QVERIFY(safe.endsWith(extension));
    // With the largest suffix the name still fits a file system's 255 bytes.
    QVERIFY(formatDuplicateSaveFileName(safe, 999).toUtf8().size() <= 255);
}

void TestTransferNames::relativePaths_data()
{
    QTest::addColumn<std::optional<QString>>("relativePath");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("expected");
    const std::optional<QString> none;
    QTest::newRow("folder file") << std::optional<QString>("Photos/sub/b.png") << "b.png"
                                 << "Photos/sub/b.png";
    QTest::newRow("climbing") << std::optional<QString>("../../etc/x") << "x"
                              << "etc/x";
    // The leading slash becomes a component "_", which keeps the result relative while "abs/x"
    // survives below it.
    QTest::newRow("absolute") << std::optional<QString>("/abs/x") << "x"
                              << "_/abs/x";
    // Split at the slashes and trimmed, the parts are ".", "a", "", ".", "b" and ""; dropping the
    // dots and the blanks leaves "a/b".
    QTest::newRow("dots and blanks") << std::optional<QString>(" ./a// . /b /") << "b"
                                     << "a/b";
    QTest::newRow("only dots") << std::optional<QString>("../..") << "f.txt"
                               << "f.txt";
    QTest::newRow("none") << none << " my:file "
                          << "my_file";
    QTest::newRow("blank") << std::optional<QString>("   ") << ""
                           << "shared-file";
    // The text is ..\..\x. Each backslash is replaced like any other reserved character, so a
    // single component remains and its dots are harmless.
    QTest::newRow("backslash is no separator") << std::optional<QString>("..\\..\\x") << "x"
                                               << ".._.._x";
    QTest::newRow("control character in a folder")
        << std::optional<QString>(QString::fromUtf16(u"a\u0000/b", 4)) << "b"
        << "a_/b";
}

void TestTransferNames::relativePaths()
{
    QFETCH(std::optional<QString>, relativePath);
    QFETCH(QString, fileName);
    QFETCH(QString, expected);
    const QString normalized = normalizeRelativeTransferPath(relativePath, fileName);
    QCOMPARE(normalized, expected);
    // Both functions have to agree on every row; the optional one must hold a value even where the
    // path was missing or blank.
    QCOMPARE(safeRelativeTransferPath(relativePath, fileName), std::optional<QString>(expected));
    for (const QString &component : normalized.split(QLatin1Char('/'))) {
        QVERIFY(!component.isEmpty());
        QVERIFY(component != QLatin1String(".") && component != QLatin1String(".."));
    }
}

void TestTransferNames::duplicateNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("expected");
    QTest::newRow("extension") << "photo.jpg" << 1 << "photo(1).jpg";
    QTest::newRow("last dot only") << "archive.tar.gz" << 3 << "archive.tar(3).gz";
    // A dot at the very start does not begin an extension, so the number goes to the end instead
    // of before ".profile".
    QTest::newRow("leading dot") << ".profile" << 2 << ".profile(2)";
    QTest::newRow("trailing dot") << "notes." << 1 << "notes.(1)";
    QTest::newRow("no dot") << "README" << 999 << "README(999)";
    QTest::newRow("trimmed") << " a.b " << 4 << "a(4).b";
}

void TestTransferNames::duplicateNames()
{
    QFETCH(QString, name);
    QFETCH(int, number);
    QFETCH(QString, expected);
    QCOMPARE(formatDuplicateSaveFileName(name, number), expected);
}

void TestTransferNames::pathWithin_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("root");
    QTest::addColumn<bool>("within");
    QTest::newRow("below") << "/d/drafts/x"
                           << "/d/drafts" << true;
    QTest::newRow("the root itself") << "/d/drafts"
                                     << "/d/drafts" << true;
    QTest::newRow("root with slash") << "/d/drafts/x"
                                     << "/d/drafts/" << true;
    // A bare prefix comparison would accept this one, since "/d/drafts-old/x" starts with
    // "/d/drafts"; the match has to end at a separator.
    QTest::newRow("sibling sharing a prefix") << "/d/drafts-old/x"
                                              << "/d/drafts" << false;
    // Here backslashes do count as separators, unlike in the relative paths above.
    QTest::newRow("backslashes") << "\\d\\drafts\\x"
                                 << "/d/drafts" << true;
    QTest::newRow("case counts") << "/d/Drafts/x"
                                 << "/d/drafts" << false;
    QTest::newRow("above") << "/d"
                           << "/d/drafts" << false;
    QTest::newRow("empty path") << ""
                                << "/d/drafts" << false;
    QTest::newRow("empty root") << "/d/drafts/x"
                                << "" << false;
}

void TestTransferNames::pathWithin()
{
    QFETCH(QString, path);
    QFETCH(QString, root);
    QFETCH(bool, within);
    QCOMPARE(isPathWithin(path, root), within);
}

QTEST_GUILESS_MAIN(TestTransferNames)
#include "tst_transfer_names.moc"
