#pragma once

// The target picker: the bottom sheet in which the user chooses the paired device that receives
// staged files. Its content is built once when it opens (a snapshot arriving while it is open
// changes no row): a header from the drafts, and the paired devices as candidates, connected ones
// first, each part in the paired list's order. A candidate is reachable when it is connected or
// was seen nearby within 45 s (the clock read once, at opening); only a reachable one can be
// chosen, and only one choice is made per opening.
//
// Used by the sync page and by the window-wide drop zone: both call showSyncTargetPicker with
// syncTargetPickerHost(<their controller's navigator()>), which opens SyncTargetPickerSheet.qml.

#include "core/async/clock.h"
#include "core/domain/entities/sync_models.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

namespace paxlume {

class ScreenNavigator;

struct SyncTargetCandidate {
    QString deviceId;
    QString displayName;
    QString platform;
    bool reachable = false;
};

struct SyncTargetPickerContent {
    QString title;
    QString subtitle;
    QList<SyncTargetCandidate> candidates;
};

// The header's title and subtitle for these drafts.
std::pair<QString, QString> syncTargetPickerHeader(const QList<StagedLocalShare> &drafts);

// The content at `nowMs`.
SyncTargetPickerContent buildSyncTargetPicker(const DashboardSnapshot &dashboard,
    const QList<StagedLocalShare> &drafts, const SyncStateSnapshot &syncState, qint64 nowMs);

// What the picker needs of its caller's window.
struct SyncTargetPickerHost {
    // Opens the sheet with this content; completes once it has closed, with the chosen device
    // id, or none when it was dismissed.
    std::function<QCoro::Task<std::optional<QString>>(SyncTargetPickerContent content)> present;
    std::function<void(const QString &message)> showInfo;
    const Clock *clock = &Clock::system();
};

// With no drafts, nothing; with no paired device, the info toast "Pair a device before
// sending."; otherwise the sheet, and once it has closed on a choice, `onSelected(device id)`.
// Completes when the sheet has closed and the selection action has completed.
QCoro::Task<void> showSyncTargetPicker(DashboardSnapshot dashboard, QList<StagedLocalShare> drafts,
    SyncTargetPickerHost host, std::function<QCoro::Task<void>(QString deviceId)> onSelected,
    SyncStateSnapshot syncState);

// The sheet's properties for this content (title, subtitle, rows of deviceId, displayName,
// platform, reachable).
QVariantMap syncTargetPickerSheetProperties(const SyncTargetPickerContent &content);
// What the closed sheet gave, as a choice: a reachable candidate's device id, else none.
std::optional<QString> syncTargetPickerChoice(
    const SyncTargetPickerContent &content, const QVariant &sheetResult);

// The picker host over a window's navigator: SyncTargetPickerSheet.qml through
// ScreenNavigator::showSheet (no navigator: nothing opens, nothing is chosen); info toasts
// through AppNotification unless `showInfo` is given.
SyncTargetPickerHost syncTargetPickerHost(ScreenNavigator *navigator,
    std::function<void(const QString &)> showInfo = {}, const Clock &clock = Clock::system());

} // namespace paxlume
