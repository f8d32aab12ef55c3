// Feeds arbitrary bytes, read as JSON, to the fromJson of every record that peers, stored files
// or the account backend supply. A record may refuse the input with a JsonFormatError; anything
// else (a crash, another exception, a sanitizer report) is a finding. What a record writes must
// read back to the same text.

#include "core/domain/entities/api_response.h"
#include "core/domain/entities/backend_models.h"
#include "core/domain/entities/sync_entities.h"
#include "core/services/app_error_mapper.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace paxlume;

namespace {

template <class R>
void checkRecord(const Json &json)
{
    QByteArray written;
    try {
        written = jsonToCompactText(R::fromJson(json).toJson());
    } catch (const JsonFormatError &) {
        return;
    }
    // Our own output must always be accepted and be stable.
    if (jsonToCompactText(R::fromJson(parseJsonText(written)).toJson()) != written)
        std::abort();
}

template <class F>
void refusedOnlyAsFormatError(F &&read)
{
    try {
        read();
    } catch (const JsonFormatError &) {
    }
}

void checkTransferDerivedValues(const Json &json)
{
    refusedOnlyAsFormatError([&] {
        const FileTransferRecord record = FileTransferRecord::fromJson(json);
        if (const auto fraction = record.progressFraction();
            fraction && !(*fraction >= 0.0 && *fraction <= 1.0))
            std::abort();
        (void)record.metadata().openActionLabel();
        (void)record.toOffer().toJson();
        (void)record.copyWith({.phase = TransferPhase::saved}).toJson();
    });
}

void checkBackendRecords(const Json &json)
{
    refusedOnlyAsFormatError([&] { (void)RemoteConfigSnapshot::fromJson(json); });
    refusedOnlyAsFormatError([&] { (void)AppUpdateCampaign::fromJson(json); });
    refusedOnlyAsFormatError([&] {
        const AppError error = AppError::fromJson(json);
        (void)error.toString();
        if (AppErrorMapper::map(error).isEmpty())
            std::abort();
    });
}

// A JSON text value doubles as an error message and as a sign-in redirect link.
void checkTexts(const Json &json)
{
    if (!json.is_string())
        return;
    const QString text = fromStdString(json.get_ref<const std::string &>());
    (void)AppErrorMapper::mapMessage(text, std::nullopt);
    if (AppErrorMapper::mapAuthRedirectError(QUrl(text)).isEmpty())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Json json;
    try {
        json = parseJsonText(QByteArrayView(data, qsizetype(size)));
    } catch (const JsonTypeError &) {
        return 0;
    }
    checkRecord<DeviceIdentity>(json);
    checkRecord<PairedPeer>(json);
    checkRecord<PairingSession>(json);
    checkRecord<ClipboardSyncEvent>(json);
    checkRecord<HistoryEntry>(json);
    checkRecord<PendingRemoteUnpair>(json);
    checkRecord<StagedLocalShare>(json);
    checkRecord<FileTransferRecord>(json);
    checkRecord<FileTransferOffer>(json);
    checkTransferDerivedValues(json);
    checkBackendRecords(json);
    checkTexts(json);
    return 0;
}
