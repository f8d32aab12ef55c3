// The opener of received files: launchers and executables stay closed.

#include "host/file_opener.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace paxlume::host;

// Runs FileOpener on real files in a temporary folder, with a launch function that only records
// URLs, so nothing is started. Each row describes what to create, and the test then checks both
// the returned value and what reached the launch function. The decision has to follow a link to
// its target and has to ignore the content, which is the same shell line in each file.
class TestFileOpener : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void opensOnlyWhatCannotRun_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("executable");
        QTest::addColumn<QString>("linkTo"); // a symbolic link to this file instead
        QTest::addColumn<bool>("opened");
        QTest::newRow("document") << "notes.txt" << false << "" << true;
        QTest::newRow("launcher") << "run.desktop" << false << "" << false;
        QTest::newRow("launcher in capitals") << "RUN.DESKTOP" << false << "" << false;
        QTest::newRow("execute bit") << "tool.sh" << true << "" << false;
        // The link's own name looks harmless; only its target gives it away.
        QTest::newRow("link to a launcher") << "photo.jpg" << false << "run.desktop" << false;
        QTest::newRow("link to an executable") << "photo.jpg" << false << "tool" << false;
        // Folders normally carry execute bits, which there mean permission to enter, so the bit
        // alone must not refuse them.
        QTest::newRow("folder") << "album" << false << "" << true;
        QTest::newRow("missing") << "" << false << "" << false;
    }
    void opensOnlyWhatCannotRun()
    {
        QFETCH(QString, name);
        QFETCH(bool, executable);
        QFETCH(QString, linkTo);
        QFETCH(bool, opened);
        QTemporaryDir folder;
        // "gone" is only a path; no branch below creates it.
        const QString path = folder.filePath(name.isEmpty() ? QStringLiteral("gone") : name);
        const auto makeFile = [](const QString &filePath, bool withExecuteBit) {
            QFile file(filePath);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("#!/bin/sh\n");
            file.close();
            if (withExecuteBit)
                file.setPermissions(file.permissions() | QFile::ExeOwner);
        };
        if (name == u"album") {
            QVERIFY(QDir(folder.path()).mkdir(name));
        } else if (!linkTo.isEmpty()) {
            // For links the "executable" column is not used: the target named "tool" gets the
            // execute bit, "run.desktop" doesn't.
            makeFile(folder.filePath(linkTo), linkTo == u"tool");
            QVERIFY(QFile::link(folder.filePath(linkTo), path));
        } else if (!name.isEmpty()) {
            makeFile(path, executable);
        }

        QList<QUrl> launched;
        // Reports success each time, so a false result can only come from the opener's own
        // decision.
        const FileOpener opener([&launched](const QUrl &url) {
            launched.append(url);
            return true;
        });
        QCOMPARE(opener.openSavedFile(path), opened);
        // Exactly one launch or none: a refusal that had launched the file first would fail here.
        QCOMPARE(launched, opened ? QList<QUrl> {QUrl::fromLocalFile(path)} : QList<QUrl>());
    }
};

QTEST_GUILESS_MAIN(TestFileOpener)
#include "tst_file_opener.moc"
