/*
 * Checks how backend JSON becomes configuration snapshots, app errors and API responses. Most
 * cases are table driven: a data slot lists input texts with expected results, and the slot it
 * feeds parses each text, hands it to the record's fromJson and compares. Configuration results
 * are flattened by describe and compared byte for byte with text built by expectedConfig, so those
 * two must agree on key names and key order. The remaining slots build values directly to check
 * defaults, text forms, exception conversion and success or failure responses.
 */
#include "core/domain/entities/api_response.h"
#include "core/domain/entities/backend_models.h"

#include <QTest>

#include <stdexcept>

using namespace paxlume;

namespace {

// The configuration records have no JSON form of their own; this lays every field out in
// declaration order so that a table row can state the whole result.
QByteArray describe(const RemoteConfigSnapshot &config)
{
    // Campaign fields are written into the same flat object as the configuration fields. A new
    // field in either record stays untested until it is added here and to the expected texts.
    const AppUpdateCampaign &campaign = config.updateCampaign;
    Json object = Json::object();
    object["environment"] = writeJsonValue(config.environment);
    object["minSupportedAndroidVersion"] = writeJsonValue(config.minSupportedAndroidVersion);
    object["minSupportedDesktopVersion"] = writeJsonValue(config.minSupportedDesktopVersion);
    object["maintenanceMessage"] = writeJsonValue(config.maintenanceMessage);
    object["desktopLinkEnabled"] = config.desktopLinkEnabled;
    object["desktopUpdateFeedUrl"] = writeJsonValue(config.desktopUpdateFeedUrl);
    object["kind"] = writeJsonValue(campaign.kind);
    object["version"] = writeJsonValue(campaign.androidUpdateTargetVersion);
    object["title"] = writeJsonValue(campaign.androidUpdateTitle);
    object["message"] = writeJsonValue(campaign.androidUpdateMessage);
    object["url"] = writeJsonValue(campaign.androidUpdateDownloadUrl);
    object["button"] = writeJsonValue(campaign.androidUpdateButtonLabel);
    object["file"] = writeJsonValue(campaign.androidUpdateDownloadFileName);
    object["breaking"] = campaign.androidUpdateIsBreaking;
    return jsonToCompactText(object);
}

// Joins two brace-less fragments with a comma and wraps them in braces, so neither argument may
// carry its own outer braces or a trailing comma. Without campaignPart the result ends in the
// empty campaign, which lets rows about plain configuration also check that no campaign appeared.
QByteArray expectedConfig(const char *configPart, const char *campaignPart = nullptr)
{
    // These keys must stay in the order in which describe writes the campaign, because the
    // comparison is on bytes and not on parsed JSON.
    const QByteArray emptyCampaign
        = R"("kind":"none","version":null,"title":null,"message":null,"url":null,"button":null,"file":null,"breaking":false)";
    return QByteArray("{") + configPart + ','
        + (campaignPart ? QByteArray(campaignPart) : emptyCampaign) + '}';
}

// A fragment for expectedConfig, not a complete JSON text. Only the environment and the link flag
// have defaults other than null.
const char *defaultConfig
    = R"("environment":"production","minSupportedAndroidVersion":null,"minSupportedDesktopVersion":null,"maintenanceMessage":null,"desktopLinkEnabled":true,"desktopUpdateFeedUrl":null)";

} // namespace

// Qt Test calls the private slots in declaration order. A slot whose name ends in _data fills the
// table for the slot of the same name without the suffix, which then runs once per row, so the two
// must be renamed together.
class TestBackendRecords : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void remoteConfig_data()
    {
        // Column names and types must match the QFETCH lines in remoteConfig, since the lookup
        // happens by name at run time.
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");

        QTest::newRow("empty map") << QByteArray("{}") << expectedConfig(defaultConfig);
        // A null link flag has to give true, the default, and not false.
        QTest::newRow("nulls take the defaults") << QByteArray(
            R"({"environment":null,"desktop_link_enabled":null,"maintenance_message":null})")
                                                 << expectedConfig(defaultConfig);
        // Every value here differs from its default, so a key that was not read would show up in
        // the comparison.
        QTest::newRow("snake_case row")
            << QByteArray(
                   R"({"environment":"staging","min_supported_android_version":"2.1.0","min_supported_desktop_version":"1.4.0","maintenance_message":"Back soon","desktop_link_enabled":false,"desktop_update_feed_url":"example.org/appcast.xml"})")
            << expectedConfig(
                   R"("environment":"staging","minSupportedAndroidVersion":"2.1.0","minSupportedDesktopVersion":"1.4.0","maintenanceMessage":"Back soon","desktopLinkEnabled":false,"desktopUpdateFeedUrl":"example.org/appcast.xml")");
        // The fallback is decided per field: the feed address has a null snake_case key, while the
        // other two have no snake_case key at all.
        QTest::newRow("camelCase when snake_case is missing or null")
            << QByteArray(
                   R"({"desktop_update_feed_url":null,"desktopUpdateFeedUrl":"a.example/feed","minSupportedDesktopVersion":"1.0","maintenanceMessage":"m"})")
            << expectedConfig(
                   R"("environment":"production","minSupportedAndroidVersion":null,"minSupportedDesktopVersion":"1.0","maintenanceMessage":"m","desktopLinkEnabled":true,"desktopUpdateFeedUrl":"a.example/feed")");
        // The camelCase key comes first in the text, so the result depends on the spelling and not
        // on position.
        QTest::newRow("snake_case wins over camelCase")
            << QByteArray(
                   R"({"desktopUpdateFeedUrl":"camel.example","desktop_update_feed_url":"snake.example"})")
            << expectedConfig(
                   R"("environment":"production","minSupportedAndroidVersion":null,"minSupportedDesktopVersion":null,"maintenanceMessage":null,"desktopLinkEnabled":true,"desktopUpdateFeedUrl":"snake.example")");
        // Unlike the text fields, the link flag has no camelCase fallback: false under this key is
        // ignored and the result keeps true.
        QTest::newRow("camelCase link flag is not read")
            << QByteArray(R"({"desktopLinkEnabled":false})") << expectedConfig(defaultConfig);
        // The kind is matched after trimming and without regard to case, so "  Full_Release "
        // gives fullRelease. The version is kept exactly as sent, including its leading space.
        QTest::newRow("full release campaign, padded kind in another case")
            << QByteArray(
                   R"({"android_update_kind":"  Full_Release ","android_update_target_version":" 3.0.0","android_update_title":"Update","android_update_message":"New","android_update_download_url":"a.example/app.apk","android_update_button_label":"Get","android_update_download_file_name":"app.apk","android_update_is_breaking":true})")
            << expectedConfig(defaultConfig,
                   R"("kind":"fullRelease","version":" 3.0.0","title":"Update","message":"New","url":"a.example/app.apk","button":"Get","file":"app.apk","breaking":true)");
        // "apk" is a further spelling that maps to fullRelease, as "release" is in the rows below.
        QTest::newRow("apk with camelCase keys")
            << QByteArray(
                   R"({"androidUpdateKind":"apk","androidUpdateTargetVersion":"3.1","androidUpdateTitle":"T","androidUpdateIsBreaking":false})")
            << expectedConfig(defaultConfig,
                   R"("kind":"fullRelease","version":"3.1","title":"T","message":null,"url":null,"button":null,"file":null,"breaking":false)");
        QTest::newRow("fullrelease alias")
            << QByteArray(
                   R"({"android_update_kind":"FULLRELEASE","android_update_target_version":"3"})")
            << expectedConfig(defaultConfig,
                   R"("kind":"fullRelease","version":"3","title":null,"message":null,"url":null,"button":null,"file":null,"breaking":false)");
        QTest::newRow("older version key supplies the version")
            << QByteArray(R"({"android_update_kind":"release","android_update_version":"2.9"})")
            << expectedConfig(defaultConfig,
                   R"("kind":"fullRelease","version":"2.9","title":null,"message":null,"url":null,"button":null,"file":null,"breaking":false)");
        // With both keys present the target version "2" is taken and "1" is dropped.
        QTest::newRow("target version wins over the older key")
            << QByteArray(
                   R"({"android_update_kind":"release","androidUpdateVersion":"1","androidUpdateTargetVersion":"2"})")
            << expectedConfig(defaultConfig,
                   R"("kind":"fullRelease","version":"2","title":null,"message":null,"url":null,"button":null,"file":null,"breaking":false)");
        // A campaign is all or nothing: with a kind that is not recognised, the valid version and
        // title are discarded too.
        QTest::newRow("unknown kind gives the empty campaign") << QByteArray(
            R"({"android_update_kind":"beta","android_update_target_version":"3","android_update_title":"T"})")
                                                               << expectedConfig(defaultConfig);
        // A version of three spaces counts as missing, although a version with other content is
        // not trimmed.
        QTest::newRow("blank version gives the empty campaign") << QByteArray(
            R"({"android_update_kind":"release","android_update_target_version":"   "})")
                                                                << expectedConfig(defaultConfig);
        QTest::newRow("no kind gives the empty campaign") << QByteArray(
            R"({"android_update_target_version":"3"})") << expectedConfig(defaultConfig);
        // The number as title and the text as breaking flag would be type errors in an active
        // campaign. They must pass unnoticed here, so the kind has to be settled before the other
        // campaign keys are read.
        QTest::newRow("empty campaign reads no further key") << QByteArray(
            R"({"android_update_kind":"none","android_update_title":5,"android_update_is_breaking":"yes"})")
                                                             << expectedConfig(defaultConfig);
    }

    void remoteConfig()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, expected);
        QCOMPARE(describe(RemoteConfigSnapshot::fromJson(parseJsonText(input))), expected);
    }

    // The table needs no expected column because each row must end in the same exception.
    void remoteConfigTypeErrors_data()
    {
        QTest::addColumn<QByteArray>("input");

        QTest::newRow("link flag as text") << QByteArray(R"({"desktop_link_enabled":"false"})");
        // Numbers are not coerced to booleans, so 0 is refused and not read as false.
        QTest::newRow("link flag as 0") << QByteArray(R"({"desktop_link_enabled":0})");
        QTest::newRow("environment as number") << QByteArray(R"({"environment":1})");
        QTest::newRow("version as number") << QByteArray(R"({"min_supported_android_version":2})");
        // Only a missing or null snake_case value leads to the camelCase key. A value of the wrong
        // type throws even though a usable "m" stands beside it.
        QTest::newRow("wrong snake_case value does not fall back")
            << QByteArray(R"({"maintenance_message":true,"maintenanceMessage":"m"})");
        QTest::newRow("kind as number")
            << QByteArray(R"({"android_update_kind":1,"android_update_target_version":"3"})");
        QTest::newRow("target version as number")
            << QByteArray(R"({"android_update_kind":"apk","android_update_target_version":3})");
        // The valid kind and version are needed to reach the flag; with kind "none" the same text
        // value would be ignored.
        QTest::newRow("breaking flag as text") << QByteArray(
            R"({"android_update_kind":"apk","android_update_target_version":"3","android_update_is_breaking":"yes"})");
        QTest::newRow("title as object") << QByteArray(
            R"({"android_update_kind":"apk","android_update_target_version":"3","androidUpdateTitle":{}})");
        QTest::newRow("not an object") << QByteArray("[]");
    }

    void remoteConfigTypeErrors()
    {
        QFETCH(QByteArray, input);
        // Any other exception type, or none, fails the row.
        QVERIFY_THROWS_EXCEPTION(
            JsonTypeError, RemoteConfigSnapshot::fromJson(parseJsonText(input)));
    }

    void remoteConfigDefaults()
    {
        // Compared with the same text as the "empty map" row, so defaults() and parsing an empty
        // object cannot drift apart.
        QCOMPARE(describe(RemoteConfigSnapshot::defaults()), expectedConfig(defaultConfig));
        const AppUpdateCampaign &empty = AppUpdateCampaign::empty();
        QCOMPARE(empty.kind, AppUpdateKind::none);
        QVERIFY(!empty.androidUpdateTargetVersion && !empty.androidUpdateTitle);
        QVERIFY(!empty.androidUpdateIsBreaking);
        // Compares addresses: repeated calls must return the same object, not an equal copy.
        QCOMPARE(&AppUpdateCampaign::empty(), &empty);
        QCOMPARE(
            enumDebugText(AppUpdateKind::fullRelease), QStringLiteral("AppUpdateKind.fullRelease"));
        QCOMPARE(enumDebugText(AppUpdateKind::none), QStringLiteral("AppUpdateKind.none"));
    }

    void appErrorFromJson_data()
    {
        QTest::addColumn<QByteArray>("input");
        // Qt Test stores a plain character literal streamed into a row as a QString, so the rows
        // can fill this column without a conversion.
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QByteArray>("details"); // empty: none

        QTest::newRow("defaults") << QByteArray("{}") << "UNKNOWN"
                                  << "An unexpected error occurred." << QByteArray();
        QTest::newRow("nulls take the defaults")
            << QByteArray(R"({"code":null,"message":null,"details":null})") << "UNKNOWN"
            << "An unexpected error occurred." << QByteArray();
        QTest::newRow("flat") << QByteArray(
            R"({"code":"AUTH_REQUIRED","message":"Sign in","details":{"hint":1}})")
                              << "AUTH_REQUIRED"
                              << "Sign in" << QByteArray(R"({"hint":1})");
        // Once a nested error object is present, the outer code "OUTER" is not used.
        QTest::newRow("nested error wins") << QByteArray(
            R"({"success":false,"code":"OUTER","error":{"code":"INVALID_REQUEST","message":"Bad device"}})")
                                           << "INVALID_REQUEST"
                                           << "Bad device" << QByteArray();
        QTest::newRow("null error reads the object itself")
            << QByteArray(R"({"error":null,"code":"C","message":"M"})") << "C"
            << "M" << QByteArray();
        // Errors are read more leniently than configuration: 404 becomes the text "404" and false
        // becomes "false", where a configuration text field would throw.
        QTest::newRow("values of other kinds as their text")
            << QByteArray(R"({"code":404,"message":false})") << "404"
            << "false" << QByteArray();
        // Details given as text are dropped without an exception, so the code and message still
        // reach the caller.
        QTest::newRow("details that are not an object are left out") << QByteArray(
            R"({"code":"PGRST116","message":"No rows","details":"The result contains 0 rows"})")
                                                                     << "PGRST116"
                                                                     << "No rows" << QByteArray();
    }

    void appErrorFromJson()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, code);
        QFETCH(QString, message);
        QFETCH(QByteArray, details);
        const AppError error = AppError::fromJson(parseJsonText(input));
        QCOMPARE(error.code(), code);
        QCOMPARE(error.message(), message);
        // Missing details are shown as an empty byte array. This cannot be confused with an empty
        // object, which is written as at least two braces.
        QCOMPARE(error.details() ? jsonToCompactText(*error.details()) : QByteArray(), details);
    }

    // Leniency ends at the error member itself: unless it is null it must be an object, and so
    // must the whole input.
    void appErrorRefusesOtherErrorMembers()
    {
        QVERIFY_THROWS_EXCEPTION(
            JsonTypeError, AppError::fromJson(parseJsonText(R"({"error":"boom"})")));
        QVERIFY_THROWS_EXCEPTION(
            JsonTypeError, AppError::fromJson(parseJsonText(R"({"error":[]})")));
        QVERIFY_THROWS_EXCEPTION(JsonTypeError, AppError::fromJson(parseJsonText("[]")));
    }

    void appErrorTextForms()
    {
        const AppError error(
            QStringLiteral("INTERNAL_ERROR"), QStringLiteral("Backend is not configured."));
        QCOMPARE(error.toString(),
            QStringLiteral("AppError(code: INTERNAL_ERROR, message: Backend is not configured.)"));
        // what() must give the same text as toString(), encoded as UTF-8.
        QCOMPARE(QByteArray(error.what()), error.toString().toUtf8());

        // A message containing %1 must come out unchanged. It would be damaged if another value
        // were substituted into the text after the message had been inserted.
        const AppError unknown = AppError::unknown(QStringLiteral("%1 went wrong"));
        QCOMPARE(
            unknown.toString(), QStringLiteral("AppError(code: UNKNOWN, message: %1 went wrong)"));
    }

    void appErrorFromExceptions()
    {
        const AppError thrown(
            QStringLiteral("AUTH_REQUIRED"), QStringLiteral("m"), Json {{"a", 1}});
        // An AppError passes through with its own code, message and details, and is not wrapped as
        // an unknown error.
        const AppError kept = AppError::fromException(std::make_exception_ptr(thrown));
        QCOMPARE(kept.code(), QStringLiteral("AUTH_REQUIRED"));
        QCOMPARE(kept.message(), QStringLiteral("m"));
        QVERIFY(kept.details().has_value());

        // For another standard exception the what() text becomes the message, under the code
        // UNKNOWN.
        const AppError other
            = AppError::fromException(std::make_exception_ptr(std::runtime_error("socket closed")));
        QCOMPARE(other.code(), QStringLiteral("UNKNOWN"));
        QCOMPARE(other.message(), QStringLiteral("socket closed"));

        // A thrown int has no what() to read, so only the code is checked.
        QCOMPARE(
            AppError::fromException(std::make_exception_ptr(42)).code(), QStringLiteral("UNKNOWN"));
        // Rethrowing a null exception pointer is undefined behaviour, so this case has to be
        // answered without a rethrow.
        QCOMPARE(AppError::fromException(nullptr).code(), QStringLiteral("UNKNOWN"));
    }

    void apiResponse()
    {
        // An empty local type is enough to show that the template makes no demands on its payload,
        // and that success() can be called without one.
        struct Profile { };
        QVERIFY(ApiResponse<Profile>::success().isSuccess());
        QVERIFY(!ApiResponse<>::success().error.has_value());

        const auto failure = ApiResponse<Profile>::failure(
            AppError(QStringLiteral("E"), QStringLiteral("M"), Json {{"k", "v"}}));
        QVERIFY(!failure.isSuccess());
        QCOMPARE(failure.error->code(), QStringLiteral("E"));
        QCOMPARE(failure.error->message(), QStringLiteral("M"));
        QCOMPARE(jsonToCompactText(*failure.error->details()), QByteArray(R"({"k":"v"})"));
    }
};

// Supplies a main without a GUI application, so the tests run without a display. The moc output is
// included after it because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestBackendRecords)
#include "tst_backend_records.moc"
