/*
 * Pins the JSON form and rules of file transfer records, offers, staged drafts and saved files.
 * The central rule is how a content kind is found: a kind name in the JSON is tried first, then
 * the MIME type, then the file extension, then a fallback, and copying a record runs the inference
 * again unless a kind is given. Other slots cover the open action, progress, the direct download
 * route and the terminal phases. Table slots read their rows from the _data twin of the same name,
 * so both names must change together.
 */
#include "core/domain/entities/sync_entities.h"
#include "core/domain/entities/transfer_content_metadata.h"
#include "support/record_test_support.h"

#include <QTest>

using namespace paxlume;
using paxlume::test::RoundTrip;
using paxlume::test::roundTrip;

namespace {

QByteArray compact(const Json &json)
{
    return jsonToCompactText(json);
}

// A null QString stands for an absent optional text in the tables.
std::optional<QString> optionalText(const QString &text)
{
    // The test is isNull, not isEmpty, so an empty text in a table stays a present value and
    // reaches the code under test as such.
    return text.isNull() ? std::nullopt : std::optional<QString>(text);
}

// Leaves seven optional fields unset, among them mimeType and savedPath; fixedValuesWriteExactly
// fills in those seven, and toOffer expects the MIME type to come out as null.
FileTransferRecord sampleRecord()
{
    FileTransferRecord record;
    record.transferId = QStringLiteral("t-1");
    record.fileName = QStringLiteral("report.docx");
    record.fileSizeBytes = 4096;
    record.checksumSha256 = QStringLiteral("ab");
    record.sourceDeviceId = QStringLiteral("d-src");
    record.sourceLabel = QStringLiteral("Desk");
    record.targetDeviceId = QStringLiteral("d-dst");
    record.targetLabel = QStringLiteral("Phone");
    record.direction = TransferDirection::outgoing;
    record.phase = TransferPhase::sending;
    record.createdAtMs = 1700000000000;
    record.updatedAtMs = 1700000000500;
    record.contentKind = TransferContentKind::document;
    record.localDraftId = QStringLiteral("draft-1");
    record.stagedPath = QStringLiteral("/staged/report.docx");
    record.failureMessage = QStringLiteral("Peer went away");
    record.batchId = QStringLiteral("b-1");
    record.relativePath = QStringLiteral("Docs/report.docx");
    record.bytesTransferred = 1024;
    // 512.5 has an exact binary form, so it can be compared and printed without rounding.
    record.smoothedBytesPerSec = 512.5;
    record.etaMs = 6000;
    record.directDownloadPort = 49900;
    record.directDownloadToken = QStringLiteral("tok");
    // False is the opposite of the default, so a copy or offer that lost this flag would come out
    // as true and fail.
    record.directDownloadSecure = false;
    return record;
}

// Used by two rows. A new or moved field in FileTransferRecord has to be carried into this text
// and into the longer literals written out below.
const char *defaultRecordText
    = R"({"transferId":"","fileName":"","fileSizeBytes":0,"checksumSha256":"","sourceDeviceId":"","sourceLabel":"","targetDeviceId":"","targetLabel":"","direction":"outgoing","phase":"waitingForTarget","createdAtMs":0,"updatedAtMs":0,"contentKind":"file","localDraftId":null,"stagedPath":null,"savedPath":null,"failureMessage":null,"mimeType":null,"batchId":null,"relativePath":null,"bytesTransferred":0,"progressStartedAtMs":null,"lastProgressAtMs":null,"smoothedBytesPerSec":null,"etaMs":null,"prepareStartedAtMs":null,"verifyStartedAtMs":null,"saveStartedAtMs":null,"directDownloadPort":null,"directDownloadToken":null,"directDownloadSecure":true})";

} // namespace

class TestTransferRecords : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Keys missing from the input must appear in the output with their defaults, so each expected
    // text lists the full record in its writing order.
    void defaultsAndKeyOrder_data()
    {
        test::addRoundTripColumns();

        QTest::newRow("draft defaults")
            << roundTrip<StagedLocalShare>() << QByteArray("{}")
            << QByteArray(
                   R"({"draftId":"","sourcePath":"","stagedPath":"","fileName":"","fileSizeBytes":0,"checksumSha256":"","createdAtMs":0,"ingress":"manual","contentKind":"file","mimeType":null,"batchId":null,"relativePath":null})");
        // No contentKind is given, so "image" comes from the .heic extension. The size, 2^53 + 1,
        // would lose its last digit if it passed through a double.
        QTest::newRow("draft from a native share, kind from the name")
            << roundTrip<StagedLocalShare>()
            << QByteArray(
                   R"({"relativePath":"Trip/a.heic","ingress":"nativeShare","fileName":"a.heic","fileSizeBytes":9007199254740993,"batchId":"b"})")
            << QByteArray(
                   R"({"draftId":"","sourcePath":"","stagedPath":"","fileName":"a.heic","fileSizeBytes":9007199254740993,"checksumSha256":"","createdAtMs":0,"ingress":"nativeShare","contentKind":"image","mimeType":null,"batchId":"b","relativePath":"Trip/a.heic"})");
        QTest::newRow("transfer defaults")
            << roundTrip<FileTransferRecord>() << QByteArray("{}") << QByteArray(defaultRecordText);
        // Null stands for "not stated" here and yields the default, true. The strictness table
        // covers 1 and "true", which are values of the wrong type.
        QTest::newRow("transfer: null secure flag reads as true")
            << roundTrip<FileTransferRecord>() << QByteArray(R"({"directDownloadSecure":null})")
            << QByteArray(defaultRecordText);
        // The speed is a floating-point field, so it takes a whole number and writes it back as
        // 1024.0. The whole-number field etaMs stays 5, without a fraction.
        QTest::newRow("transfer: any number is a speed")
            << roundTrip<FileTransferRecord>()
            << QByteArray(
                   R"({"smoothedBytesPerSec":1024,"phase":"downloading","direction":"incoming","etaMs":5,"directDownloadSecure":false})")
            << QByteArray(
                   R"({"transferId":"","fileName":"","fileSizeBytes":0,"checksumSha256":"","sourceDeviceId":"","sourceLabel":"","targetDeviceId":"","targetLabel":"","direction":"incoming","phase":"downloading","createdAtMs":0,"updatedAtMs":0,"contentKind":"file","localDraftId":null,"stagedPath":null,"savedPath":null,"failureMessage":null,"mimeType":null,"batchId":null,"relativePath":null,"bytesTransferred":0,"progressStartedAtMs":null,"lastProgressAtMs":null,"smoothedBytesPerSec":1024.0,"etaMs":5,"prepareStartedAtMs":null,"verifyStartedAtMs":null,"saveStartedAtMs":null,"directDownloadPort":null,"directDownloadToken":null,"directDownloadSecure":false})");
        // Both the .mp3 name and the audio/mpeg type point to audio, yet the stored "text" is kept
        // on reading. A later copyWith would infer the kind again.
        QTest::newRow("transfer: stored kind wins over the name")
            << roundTrip<FileTransferRecord>()
            << QByteArray(R"({"fileName":"a.mp3","contentKind":"text","mimeType":"audio/mpeg"})")
            << QByteArray(
                   R"({"transferId":"","fileName":"a.mp3","fileSizeBytes":0,"checksumSha256":"","sourceDeviceId":"","sourceLabel":"","targetDeviceId":"","targetLabel":"","direction":"outgoing","phase":"waitingForTarget","createdAtMs":0,"updatedAtMs":0,"contentKind":"text","localDraftId":null,"stagedPath":null,"savedPath":null,"failureMessage":null,"mimeType":"audio/mpeg","batchId":null,"relativePath":null,"bytesTransferred":0,"progressStartedAtMs":null,"lastProgressAtMs":null,"smoothedBytesPerSec":null,"etaMs":null,"prepareStartedAtMs":null,"verifyStartedAtMs":null,"saveStartedAtMs":null,"directDownloadPort":null,"directDownloadToken":null,"directDownloadSecure":true})");
        QTest::newRow("offer defaults")
            << roundTrip<FileTransferOffer>() << QByteArray("{}")
            << QByteArray(
                   R"({"transferId":"","sourceDeviceId":"","sourceLabel":"","fileName":"","fileSizeBytes":0,"checksumSha256":"","createdAtMs":0,"contentKind":"file","mimeType":null,"batchId":null,"relativePath":null,"directDownloadPort":null,"directDownloadToken":null,"directDownloadSecure":true})");
    }

    void defaultsAndKeyOrder() { test::verifyRoundTripRow(); }

    // Sets the fields the sample leaves empty, so no key is written as null. The five times are
    // the distinct numbers 1 to 5, which makes two swapped fields visible in the text.
    void fixedValuesWriteExactly()
    {
        FileTransferRecord record = sampleRecord();
        record.mimeType = QStringLiteral("application/msword");
        record.savedPath = QStringLiteral("/home/u/Downloads/Paxlume/report.docx");
        record.progressStartedAtMs = 1;
        record.lastProgressAtMs = 2;
        record.prepareStartedAtMs = 3;
        record.verifyStartedAtMs = 4;
        record.saveStartedAtMs = 5;
        const QByteArray text = compact(record.toJson());
        QCOMPARE(text,
            QByteArray(
                R"({"transferId":"t-1","fileName":"report.docx","fileSizeBytes":4096,"checksumSha256":"ab","sourceDeviceId":"d-src","sourceLabel":"Desk","targetDeviceId":"d-dst","targetLabel":"Phone","direction":"outgoing","phase":"sending","createdAtMs":1700000000000,"updatedAtMs":1700000000500,"contentKind":"document","localDraftId":"draft-1","stagedPath":"/staged/report.docx","savedPath":"/home/u/Downloads/Paxlume/report.docx","failureMessage":"Peer went away","mimeType":"application/msword","batchId":"b-1","relativePath":"Docs/report.docx","bytesTransferred":1024,"progressStartedAtMs":1,"lastProgressAtMs":2,"smoothedBytesPerSec":512.5,"etaMs":6000,"prepareStartedAtMs":3,"verifyStartedAtMs":4,"saveStartedAtMs":5,"directDownloadPort":49900,"directDownloadToken":"tok","directDownloadSecure":false})"));
        // Reading the text and writing it again must give the same bytes, which also catches a
        // field that is written but not read back.
        QCOMPARE(compact(FileTransferRecord::fromJson(parseJsonText(text)).toJson()), text);

        // A raw literal ends at the first closing parenthesis followed by a quote, so a value such
        // as a(1) without its extension would cut the literal short.
        const SavedIncomingFile saved {QStringLiteral("/d/a(1).txt"), QStringLiteral("a(1).txt")};
        QCOMPARE(compact(saved.toJson()),
            QByteArray(R"({"savedPath":"/d/a(1).txt","fileName":"a(1).txt"})"));
    }

    // As the last column shows, a wrong JSON type is kept apart from a text that names no enum
    // value; only phase, direction and ingress have rows of the second sort.
    void strictness_data()
    {
        test::addStrictnessColumns();

        QTest::newRow("size with a fraction") << roundTrip<FileTransferRecord>()
                                              << QByteArray(R"({"fileSizeBytes":1.5e12})") << false;
        QTest::newRow("time as text")
            << roundTrip<StagedLocalShare>() << QByteArray(R"({"createdAtMs":"1"})") << false;
        QTest::newRow("secure flag as 1") << roundTrip<FileTransferOffer>()
                                          << QByteArray(R"({"directDownloadSecure":1})") << false;
        QTest::newRow("secure flag as text")
            << roundTrip<FileTransferRecord>() << QByteArray(R"({"directDownloadSecure":"true"})")
            << false;
        QTest::newRow("port as text") << roundTrip<FileTransferOffer>()
                                      << QByteArray(R"({"directDownloadPort":"49900"})") << false;
        QTest::newRow("speed as text") << roundTrip<FileTransferRecord>()
                                       << QByteArray(R"({"smoothedBytesPerSec":"fast"})") << false;
        // A number is refused as a kind, but there is no row for an unknown kind name: that is not
        // an error and leads to inference, as kindsFromJson shows.
        QTest::newRow("kind as number")
            << roundTrip<FileTransferOffer>() << QByteArray(R"({"contentKind":3})") << false;
        QTest::newRow("MIME type as number")
            << roundTrip<StagedLocalShare>() << QByteArray(R"({"mimeType":7})") << false;
        QTest::newRow("file name as list")
            << roundTrip<FileTransferRecord>() << QByteArray(R"({"fileName":[]})") << false;
        QTest::newRow("record that is text")
            << roundTrip<FileTransferOffer>() << QByteArray(R"("offer")") << false;
        QTest::newRow("unknown phase")
            << roundTrip<FileTransferRecord>() << QByteArray(R"({"phase":"done"})") << true;
        // Phase names must match in case, so "Saved" is unknown. Kind names are more lenient: "
        // Image " is accepted as image.
        QTest::newRow("phase in another case")
            << roundTrip<FileTransferRecord>() << QByteArray(R"({"phase":"Saved"})") << true;
        QTest::newRow("unknown direction")
            << roundTrip<FileTransferRecord>() << QByteArray(R"({"direction":"sideways"})") << true;
        QTest::newRow("unknown ingress")
            << roundTrip<StagedLocalShare>() << QByteArray(R"({"ingress":"airdrop"})") << true;
    }

    void strictness() { test::verifyStrictnessRow(); }

    // Rows follow the order of the rules: a MIME type that is recognised decides, otherwise the
    // extension, otherwise the fallback passed by the test body.
    void inference_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("mimeType"); // null: none
        QTest::addColumn<TransferContentKind>("expected");

        using K = TransferContentKind;
        // A default QString is null, which optionalText turns into an absent MIME type.
        const QString none;
        // The fallback is `video` so that a row falling through shows it.
        QTest::newRow("upper-case extension") << "Report.PDF" << none << K::pdf;
        QTest::newRow("padded name, upper-case") << "  song.FLAC  " << none << K::audio;
        // Only the part after the last dot is looked at, so "gz" decides and "tar" plays no role.
        QTest::newRow("last extension counts") << "backup.tar.gz" << none << K::archive;
        // The name says text and the MIME type says audio; the MIME type wins, whatever its letter
        // case.
        QTest::newRow("MIME before extension") << "x.txt"
                                               << "Audio/MPEG" << K::audio;
        QTest::newRow("MIME trimmed and lower-cased") << "x"
                                                      << " APPLICATION/PDF " << K::pdf;
        // This MIME type says nothing about the content, so it must not end the search; the .zip
        // extension then gives archive.
        QTest::newRow("octet-stream falls to the extension")
            << "x.zip"
            << "application/octet-stream" << K::archive;
        // With the charset attached, the text no longer equals application/json, and .bin names no
        // kind, so the row ends at the fallback.
        QTest::newRow("parameters defeat exact matches")
            << "data.bin"
            << "application/json; charset=utf-8" << K::video;
        // The text/ prefix is enough for a match, so the charset after it does no harm, in
        // contrast to the row above.
        QTest::newRow("parameters keep prefix matches") << "page"
                                                        << "text/html; charset=utf-8" << K::text;
        QTest::newRow("office MIME type")
            << "x"
            << "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet" << K::document;
        // The .pdf name would give pdf, so archive can only have come from the MIME type.
        QTest::newRow("archive MIME type") << "x.pdf"
                                           << "application/x-7z-compressed" << K::archive;
        QTest::newRow("empty MIME, no extension") << "x"
                                                  << "" << K::video;
        // Once trimmed, the MIME type is empty and counts as none, which leaves .yml to decide.
        QTest::newRow("blank MIME uses the extension") << "a.yml"
                                                       << "   " << K::text;
        // Nothing follows the dot, so there is no extension to look up. The next row has no dot at
        // all, and .env has an extension that names no kind; all three end at the fallback.
        QTest::newRow("ends in a dot") << "notes." << none << K::video;
        QTest::newRow("no dot") << "README" << none << K::video;
        QTest::newRow("dot file matching nothing") << ".env" << none << K::video;
        // A leading dot separates an extension like any other dot, so the whole of "mp3" counts
        // although no base name comes before it.
        QTest::newRow("dot file matching a kind") << ".mp3" << none << K::audio;
        QTest::newRow("unknown extension") << "setup.exe" << none << K::video;
        QTest::newRow("3gp is video") << "clip.3GP" << none << K::video;
        QTest::newRow("svg is an image") << "logo.svg" << none << K::image;
    }

    void inference()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, mimeType);
        QFETCH(TransferContentKind, expected);
        // The first argument is the fallback, returned when neither the MIME type nor the name
        // settles the kind.
        QCOMPARE(
            inferTransferContentKind(TransferContentKind::video, fileName, optionalText(mimeType)),
            expected);
    }

    // The extension comes back without its dot, trimmed and in lower case: "  Photo.JPG  " gives
    // "jpg".
    void extensions_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("expected"); // null: none

        QTest::newRow("last dot") << "archive.tar.gz"
                                  << "gz";
        QTest::newRow("dot file") << ".profile"
                                  << "profile";
        QTest::newRow("trimmed and lower-cased") << "  Photo.JPG  "
                                                 << "jpg";
        // A trailing dot yields no value, not an empty text. The null QString here becomes nullopt
        // in the test body, and a present empty text would not equal that.
        QTest::newRow("ending in a dot") << "notes." << QString();
        QTest::newRow("no dot") << "README" << QString();
        QTest::newRow("empty") << "" << QString();
        QTest::newRow("blank") << "   " << QString();
    }

    void extensions()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, expected);
        QCOMPARE(TransferContentMetadata::extensionFromFileName(fileName), optionalText(expected));
    }

    // fromJson takes the kind by name first, then infers it with `file` as the fallback.
    void kindsFromJson_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<TransferContentKind>("expected");

        using K = TransferContentKind;
        QTest::newRow("no kind, inferred") << QByteArray(R"({"fileName":"Report.PDF"})") << K::pdf;
        // The name is trimmed and its case ignored, after which image is a stated kind and the
        // .mp3 extension is not consulted.
        QTest::newRow("padded kind name in another case")
            << QByteArray(R"({"contentKind":"  Image ","fileName":"a.mp3"})") << K::image;
        // An unrecognised kind name is treated as if none were given, so a record with a kind
        // unknown here can still be read; .xlsx then gives document.
        QTest::newRow("unknown kind name is inferred")
            << QByteArray(R"({"contentKind":"spreadsheet","fileName":"a.xlsx"})") << K::document;
        // The name has no extension and there is no MIME type, so the fallback is all that
        // remains.
        QTest::newRow("unknown kind name, nothing to infer")
            << QByteArray(R"({"contentKind":"spreadsheet","fileName":"a"})") << K::file;
        // Null counts as no kind. The MIME type is then asked before the name, so video wins over
        // the .txt extension.
        QTest::newRow("null kind, MIME type decides")
            << QByteArray(R"({"contentKind":null,"mimeType":"video/mp4","fileName":"a.txt"})")
            << K::video;
        // "FILE" is a stated kind even though it equals the fallback. Treating it as undecided
        // would turn a.zip into archive.
        QTest::newRow("kind file is kept")
            << QByteArray(R"({"contentKind":"FILE","fileName":"a.zip"})") << K::file;
    }

    // One input is read as a transfer, an offer and a draft, because the three must agree on the
    // kind of the same file. It works since the inputs use only keys that all three records have.
    void kindsFromJson()
    {
        QFETCH(QByteArray, input);
        QFETCH(TransferContentKind, expected);
        const Json json = parseJsonText(input);
        QCOMPARE(FileTransferRecord::fromJson(json).contentKind, expected);
        QCOMPARE(FileTransferOffer::fromJson(json).contentKind, expected);
        QCOMPARE(StagedLocalShare::fromJson(json).contentKind, expected);
    }

    // Audio and video are played, text, image and pdf are viewed, and the other three kinds are
    // opened. The rows are written by hand, so a new kind needs its own row.
    void openActions_data()
    {
        QTest::addColumn<TransferContentKind>("kind");
        QTest::addColumn<TransferOpenAction>("action");
        QTest::addColumn<QString>("label");

        using K = TransferContentKind;
        using A = TransferOpenAction;
        QTest::newRow("audio") << K::audio << A::play << "Play";
        QTest::newRow("video") << K::video << A::play << "Play";
        QTest::newRow("text") << K::text << A::view << "View";
        QTest::newRow("image") << K::image << A::view << "View";
        QTest::newRow("pdf") << K::pdf << A::view << "View";
        QTest::newRow("archive") << K::archive << A::open << "Open";
        QTest::newRow("document") << K::document << A::open << "Open";
        QTest::newRow("file") << K::file << A::open << "Open";
    }

    void openActions()
    {
        QFETCH(TransferContentKind, kind);
        QFETCH(TransferOpenAction, action);
        QFETCH(QString, label);
        // Only the kind is set; name and MIME type stay at their defaults, so the action and label
        // follow from the kind alone.
        FileTransferRecord record;
        record.contentKind = kind;
        QCOMPARE(record.metadata().preferredOpenAction(), action);
        QCOMPARE(record.metadata().openActionLabel(), label);
    }

    // Three copies show the three states of an optional change: left out, cleared with nullopt,
    // and set. The sample has values in the fields checked for being kept, so a copy built from an
    // empty record would be noticed.
    void recordCopyWithKeepsSetsAndClears()
    {
        const FileTransferRecord record = sampleRecord();

        // Moving to the failed phase has no side effects on other fields: the old failure message
        // and the old speed stay until a change names them.
        const auto failed = record.copyWith({.phase = TransferPhase::failed, .updatedAtMs = 9});
        QCOMPARE(failed.phase, TransferPhase::failed);
        QCOMPARE(failed.updatedAtMs, 9);
        QCOMPARE(failed.failureMessage, record.failureMessage); // kept
        QCOMPARE(failed.smoothedBytesPerSec, std::optional<double>(512.5));

        // Here nullopt is a change in its own right. If it were read as "not given", the message,
        // speed and time left would all survive.
        const auto cleared = record.copyWith({.failureMessage = std::nullopt,
            .smoothedBytesPerSec = std::nullopt,
            .etaMs = std::nullopt});
        QVERIFY(!cleared.failureMessage);
        QVERIFY(!cleared.smoothedBytesPerSec);
        QVERIFY(!cleared.etaMs);
        QCOMPARE(cleared.stagedPath, record.stagedPath);

        // Starts from the cleared copy, so the speed goes from absent to a value. The whole number
        // 1024 is stored as the double 1024.0.
        const auto set = cleared.copyWith({.savedPath = QStringLiteral("/saved"),
            .bytesTransferred = 4096,
            .smoothedBytesPerSec = 1024,
            .saveStartedAtMs = 77});
        QCOMPARE(set.savedPath, std::optional<QString>(QStringLiteral("/saved")));
        QCOMPARE(set.bytesTransferred, 4096);
        QCOMPARE(set.smoothedBytesPerSec, std::optional<double>(1024.0));
        QCOMPARE(set.saveStartedAtMs, std::optional<qint64>(77));

        // Fields that copyWith never changes.
        const auto renamed = record.copyWith({.transferId = QStringLiteral("t-2"),
            .fileName = QStringLiteral("other.bin"),
            .stagedPath = std::nullopt});
        QCOMPARE(renamed.transferId, QStringLiteral("t-2"));
        QVERIFY(!renamed.stagedPath);
        QCOMPARE(renamed.sourceDeviceId, record.sourceDeviceId);
        QCOMPARE(renamed.sourceLabel, record.sourceLabel);
        QCOMPARE(renamed.targetDeviceId, record.targetDeviceId);
        QCOMPARE(renamed.targetLabel, record.targetLabel);
        QCOMPARE(renamed.direction, record.direction);
        QCOMPARE(renamed.createdAtMs, record.createdAtMs);
        QCOMPARE(renamed.localDraftId, record.localDraftId);
        QCOMPARE(renamed.batchId, record.batchId);
        QCOMPARE(renamed.directDownloadPort, record.directDownloadPort);
        QCOMPARE(renamed.directDownloadToken, record.directDownloadToken);
        QCOMPARE(renamed.directDownloadSecure, record.directDownloadSecure);
        QCOMPARE(record.transferId, QStringLiteral("t-1")); // the original is untouched
    }

    // Each row starts from a stored name, MIME type and kind, applies at most one change that
    // bears on the kind, and states the kind expected in the copy.
    void recordCopyWithInfersTheKind_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("mimeType");
        QTest::addColumn<TransferContentKind>("stored");
        QTest::addColumn<QString>("newFileName"); // null: not given
        QTest::addColumn<bool>("clearMimeType");
        // A plain int leaves room for -1 as "not given"; the body takes a value of 0 or more as an
        // enum number.
        QTest::addColumn<int>("givenKind"); // -1: not given
        QTest::addColumn<TransferContentKind>("expected");

        using K = TransferContentKind;
        const QString none;
        // The new name is used for inference, not the old "clip", which has no extension and would
        // have left the kind as file.
        QTest::newRow("new name decides")
            << "clip" << none << K::file << "clip.mp4" << false << -1 << K::video;
        // Nothing about the name or type changes, yet the stored document gives way to archive
        // from .zip. A copy made for a phase change alone can therefore correct the kind.
        QTest::newRow("stale kind replaced on any copy")
            << "bundle.zip" << none << K::document << none << false << -1 << K::archive;
        // With no MIME type and no extension, the stored kind serves as the fallback, so image
        // stays and does not drop to file.
        QTest::newRow("undetermined kind stays")
            << "notes" << none << K::image << none << false << -1 << K::image;
        QTest::newRow("MIME type wins over the name")
            << "a.txt"
            << "image/png" << K::text << none << false << -1 << K::image;
        // Clearing must take effect before the inference runs; with image/png still in place the
        // result would be image, not text.
        QTest::newRow("cleared MIME type falls to the name")
            << "a.txt"
            << "image/png" << K::image << none << true << -1 << K::text;
        // A kind passed in the changes skips inference, so pdf stands against the .mp3 name.
        QTest::newRow("given kind taken unchanged")
            << "a.mp3" << none << K::audio << none << false << int(K::pdf) << K::pdf;
    }

    void recordCopyWithInfersTheKind()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, mimeType);
        QFETCH(TransferContentKind, stored);
        QFETCH(QString, newFileName);
        QFETCH(bool, clearMimeType);
        QFETCH(int, givenKind);
        QFETCH(TransferContentKind, expected);

        FileTransferRecord record;
        record.fileName = fileName;
        record.mimeType = optionalText(mimeType);
        record.contentKind = stored;
        // The phase has no bearing on the kind; it makes the copy a real change even in rows that
        // give nothing else.
        FileTransferRecord::Changes changes {.phase = TransferPhase::saved};
        // Leaving the member untouched is what means "not given", so the assignment has to be
        // conditional.
        if (!newFileName.isNull())
            changes.fileName = newFileName;
        // Assigning nullopt asks for the MIME type to be removed, which differs from not assigning
        // at all.
        if (clearMimeType)
            changes.mimeType = std::nullopt;
        if (givenKind >= 0)
            changes.contentKind = TransferContentKind(givenKind);
        QCOMPARE(record.copyWith(changes).contentKind, expected);
    }

    void draftCopyWith()
    {
        StagedLocalShare draft = StagedLocalShare::fromJson(parseJsonText(
            R"({"draftId":"d","sourcePath":"/src/a.png","fileName":"a.png","createdAtMs":5,"ingress":"nativeShare","batchId":"b","relativePath":"a.png"})"));
        draft.contentKind = TransferContentKind::file; // as an older version stored it
        // The arguments are checksum, size and staged path. Besides storing those, the copy infers
        // the kind again, so the stored file becomes image from a.png; ids, source path, time and
        // batch are carried over.
        const auto staged
            = draft.copyWith(QStringLiteral("c0ffee"), 2048, QStringLiteral("/drafts/a.png"));
        QCOMPARE(compact(staged.toJson()),
            QByteArray(
                R"({"draftId":"d","sourcePath":"/src/a.png","stagedPath":"/drafts/a.png","fileName":"a.png","fileSizeBytes":2048,"checksumSha256":"c0ffee","createdAtMs":5,"ingress":"nativeShare","contentKind":"image","mimeType":null,"batchId":"b","relativePath":"a.png"})"));
        QCOMPARE(draft.stagedPath, QString()); // the original is untouched
    }

    // A fraction exists only in two pairings: incoming while downloading and outgoing while
    // sending. The remaining rows leave one of these conditions or a usable size out.
    void progressFraction_data()
    {
        QTest::addColumn<TransferDirection>("direction");
        QTest::addColumn<TransferPhase>("phase");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<double>("expected"); // negative: none

        using D = TransferDirection;
        using P = TransferPhase;
        // 50 of 200 bytes gives 0.25. The LL suffix is needed because Qt Test checks that a value
        // has exactly the type of its column, here qint64.
        QTest::newRow("incoming downloading")
            << D::incoming << P::downloading << 200LL << 50LL << 0.25;
        QTest::newRow("outgoing sending") << D::outgoing << P::sending << 100LL << 100LL << 1.0;
        // 150 of 100 bytes would give 1.5 and is held at 1.0; the next row holds -5 of 100 at 0.0.
        // A progress display thus stays within its range.
        QTest::newRow("more bytes than the size")
            << D::outgoing << P::sending << 100LL << 150LL << 1.0;
        QTest::newRow("negative bytes") << D::incoming << P::downloading << 100LL << -5LL << 0.0;
        QTest::newRow("incoming verifying")
            << D::incoming << P::verifying << 100LL << 100LL << -1.0;
        // The phase moves bytes, but it belongs to the other direction, so there is no fraction;
        // the next row is its mirror image.
        QTest::newRow("outgoing downloading")
            << D::outgoing << P::downloading << 100LL << 50LL << -1.0;
        QTest::newRow("incoming sending") << D::incoming << P::sending << 100LL << 50LL << -1.0;
        // Without this case the division would be by zero.
        QTest::newRow("size 0") << D::incoming << P::downloading << 0LL << 50LL << -1.0;
        QTest::newRow("saved") << D::incoming << P::saved << 100LL << 100LL << -1.0;
    }

    void progressFraction()
    {
        QFETCH(TransferDirection, direction);
        QFETCH(TransferPhase, phase);
        QFETCH(qint64, size);
        QFETCH(qint64, bytes);
        QFETCH(double, expected);
        FileTransferRecord record;
        record.direction = direction;
        record.phase = phase;
        record.fileSizeBytes = size;
        record.bytesTransferred = bytes;
        const auto fraction = record.progressFraction();
        // A real fraction lies between 0 and 1, so a negative number can mark "no value" in a
        // column of plain doubles.
        if (expected < 0)
            QVERIFY(!fraction.has_value());
        else
            QCOMPARE(fraction, std::optional<double>(expected));
    }

    void toOffer()
    {
        // The offer takes over what describes the file and its source. Phase, target, staged path,
        // draft id and failure message do not appear in it, so local paths stay out of the text
        // sent to a peer.
        const FileTransferOffer offer = sampleRecord().toOffer();
        QCOMPARE(compact(offer.toJson()),
            QByteArray(
                R"({"transferId":"t-1","sourceDeviceId":"d-src","sourceLabel":"Desk","fileName":"report.docx","fileSizeBytes":4096,"checksumSha256":"ab","createdAtMs":1700000000000,"contentKind":"document","mimeType":null,"batchId":"b-1","relativePath":"Docs/report.docx","directDownloadPort":49900,"directDownloadToken":"tok","directDownloadSecure":false})"));
        QVERIFY(offer.offersDirectDownload());
        // An empty object gives true, which shows that the false in the text above was carried
        // over from the record and is not a default.
        QVERIFY(FileTransferOffer::fromJson(Json::object()).directDownloadSecure);
    }

    // A direct download is offered only with a port above 0 and a token that is not empty. The
    // rows break one condition at a time, then both.
    void directRoute_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<bool>("offered");

        QTest::newRow("port and token")
            << QByteArray(R"({"directDownloadPort":49900,"directDownloadToken":"t"})") << true;
        QTest::newRow("port 0") << QByteArray(
            R"({"directDownloadPort":0,"directDownloadToken":"t"})")
                                << false;
        QTest::newRow("negative port")
            << QByteArray(R"({"directDownloadPort":-1,"directDownloadToken":"t"})") << false;
        QTest::newRow("empty token")
            << QByteArray(R"({"directDownloadPort":49900,"directDownloadToken":""})") << false;
        QTest::newRow("neither") << QByteArray("{}") << false;
    }

    void directRoute()
    {
        QFETCH(QByteArray, input);
        QFETCH(bool, offered);
        QCOMPARE(FileTransferOffer::fromJson(parseJsonText(input)).offersDirectDownload(), offered);
    }

    // Checks each phase against the short list of terminal ones. A phase added to the enum names
    // is covered by the loop at once and is expected to be non-terminal unless it is also put in
    // this list.
    void phases()
    {
        const QList<TransferPhase> terminal {
            TransferPhase::saved, TransferPhase::rejected, TransferPhase::failed};
        for (std::size_t i = 0; i < EnumNames<TransferPhase>::kValues.size(); ++i) {
            // Casting the index works only while the phases are numbered from 0 without gaps, in
            // step with the names table.
            const auto phase = TransferPhase(i);
            QCOMPARE(isTerminalPhase(phase), terminal.contains(phase));
            // Turning a phase into its name and back must give the same phase, so two phases
            // sharing one name would fail here.
            QCOMPARE(enumFromName<TransferPhase>(enumName(phase)), phase);
        }
        QCOMPARE(enumDebugText(TransferPhase::saved), QStringLiteral("TransferPhase.saved"));
        QCOMPARE(enumDebugText(LocalShareIngress::nativeShare),
            QStringLiteral("LocalShareIngress.nativeShare"));
        QCOMPARE(
            enumDebugText(TransferOpenAction::play), QStringLiteral("TransferOpenAction.play"));
    }
};

// Needs only a QCoreApplication, so it runs without a display. The moc output is included because
// the test class is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestTransferRecords)
#include "tst_transfer_records.moc"
