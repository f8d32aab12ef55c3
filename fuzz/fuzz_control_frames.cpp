// Feeds arbitrary bytes to the control channel's line reader, cut into reads at places the input
// chooses, and every line it gives to the frame parser and the action payload readers. A frame
// may be refused with a JsonFormatError or a HttpException; anything else (a crash, another
// exception, a sanitizer report) is a finding. Lines must be UTF-8 within the limit and hold no
// line break; every answer we would write must be one line that parses back to itself.

#include "core/services/control/control_failure.h"
#include "core/services/control/control_frame.h"
#include "core/services/control/control_line_reader.h"
#include "core/services/sync_exceptions.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace paxlume;

namespace {

constexpr qsizetype kFuzzLineLimit = 4096;

template <class F>
void refusedOnlyAsFrameError(F &&read)
{
    try {
        read();
    } catch (const JsonFormatError &) {
    } catch (const HttpException &) {
    }
}

void checkAnswerRoundTrip(const QString &requestId, const Json &payload)
{
    const QByteArray success = encodeControlSuccess(requestId, payload);
    if (!success.endsWith('\n') || success.count('\n') != 1 || success.contains('\r'))
        std::abort();
    const auto parsed = std::get<ControlResponseFrame>(parseControlFrame(success.chopped(1)));
    if (!parsed.ok || parsed.requestId != requestId
        || jsonToCompactText(parsed.payload) != jsonToCompactText(payload))
        std::abort();

    const QByteArray failure = encodeControlFailure(requestId, QStringLiteral("HttpException: x"));
    const auto refused = std::get<ControlResponseFrame>(parseControlFrame(failure.chopped(1)));
    if (refused.ok || refused.error != QStringLiteral("HttpException: x"))
        std::abort();
}

void checkLine(const QByteArray &line)
{
    if (line.size() > kFuzzLineLimit || line.contains('\n') || line.contains('\r')
        || !QByteArrayView(line).isValidUtf8())
        std::abort();

    refusedOnlyAsFrameError([&] {
        const ControlFrame frame = parseControlFrame(line);
        const auto *request = std::get_if<ControlRequestFrame>(&frame);
        if (!request)
            return;
        if (!request->payload.is_object())
            std::abort();
        checkAnswerRoundTrip(request->requestId, request->payload);
        const Json &payload = request->payload;
        refusedOnlyAsFrameError([&] {
            const ControlHello hello = readHelloPayload(payload);
            (void)helloPayload(hello);
        });
        refusedOnlyAsFrameError([&] {
            const ControlFileStatus status = readFileStatusPayload(payload);
            // What we write reads back to the same values.
            const ControlFileStatus again = readFileStatusPayload(fileStatusPayload(status));
            if (again.transferId != status.transferId || again.phase != status.phase
                || again.message != status.message
                || again.bytesTransferred != status.bytesTransferred
                || again.totalBytes != status.totalBytes)
                std::abort();
        });
        refusedOnlyAsFrameError([&] {
            (void)readJsonField<ClipboardSyncEvent>(payload, "event", ClipboardSyncEvent {})
                .toJson();
        });
        refusedOnlyAsFrameError([&] {
            (void)readJsonField<FileTransferOffer>(payload, "offer", FileTransferOffer {}).toJson();
        });
        refusedOnlyAsFrameError([&] { (void)readJsonField<bool>(payload, "paused", false); });
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the size of the reads the rest arrives in (1 to 256 bytes).
    const qsizetype readSize = qsizetype(data[0]) + 1;
    const QByteArrayView input(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));

    ControlLineReader reader(kFuzzLineLimit);
    for (qsizetype offset = 0; offset < input.size() && !reader.isSpent(); offset += readSize) {
        QByteArrayView rest = input.sliced(offset, std::min(readSize, input.size() - offset));
        while (!rest.isEmpty()) {
            const auto step = reader.next(rest);
            if (step.consumed < 0 || step.consumed > rest.size())
                std::abort();
            if (step.status != ControlLineReader::Status::line)
                break;
            checkLine(reader.takeLine());
            rest = rest.sliced(step.consumed);
        }
    }
    const auto last = reader.finish();
    if (last.status == ControlLineReader::Status::line)
        checkLine(last.line);
    return 0;
}
