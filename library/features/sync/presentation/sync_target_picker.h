#pragma once

// The target picker: the bottom sheet in which the user chooses the paired device that receives
// staged files. Its content is built once when it opens (a snapshot arriving while it is open
// changes no row): a header from the drafts, and the paired devices as candidates, connected ones
// first, each part in the paired list's order. A candidate is reachable when it is connected or
// was seen nearby within 45 s (the clock read once, at opening); only a reachable one can be
// chosen, and only one choice is made per opening.
//
// Used by the sync page and by the window-wide drop zone: both call showSyncTargetPicker with a
// SyncTargetPickerHost whose `present` opens SyncTargetPickerSheet.qml over the window with a
// SyncTargetPicker (see SyncTargetPicker::presentOn).

#include "core/domain/clock.h"
#include "core/domain/entities/sync_models.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace paxlume {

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

// One opening of the sheet, as SyncTargetPickerSheet.qml shows it. Rows are fixed at creation:
// maps with deviceId, displayName, platform, reachable.
class SyncTargetPicker : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by showSyncTargetPicker.")
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString subtitle READ subtitle CONSTANT)
    Q_PROPERTY(QVariantList rows READ rows CONSTANT)
    Q_PROPERTY(bool isFinished READ isFinished NOTIFY finished)

public:
    explicit SyncTargetPicker(SyncTargetPickerContent content, QObject *parent = nullptr);

    QString title() const { return _content.title; }
    QString subtitle() const { return _content.subtitle; }
    QVariantList rows() const;
    bool isFinished() const { return _finished; }
    std::optional<QString> chosenDeviceId() const { return _chosen; }

    // The user chose a row: taken only for a reachable candidate, and only as the first answer.
    Q_INVOKABLE bool choose(const QString &deviceId);
    // The sheet closed without a choice (dragged down, outside click, Escape).
    Q_INVOKABLE void dismiss();

    // Waits for the answer: the chosen device id or none.
    QCoro::Task<std::optional<QString>> result();

Q_SIGNALS:
    // The sheet should close; emitted once.
    void finished();

private:
    void _finish(std::optional<QString> chosen);

    SyncTargetPickerContent _content;
    std::optional<QString> _chosen;
    bool _finished = false;
};

} // namespace paxlume
