#pragma once

// The history page's actions, by row key: the approval cards' approve and reject, and the
// timeline cards' buttons. Each runs through start(), so a failure is reported, never lost. A key
// that the current state no longer shows does nothing (the card went with the last snapshot).

#include "core/presentation/controllers/page_controller.h"
#include "features/history/presentation/history_notifier.h"

#include <QPointer>

namespace paxlume {

class HistoryPageController : public PageController {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(
        paxlume::HistoryNotifier *history READ history WRITE setHistory NOTIFY historyChanged)

public:
    explicit HistoryPageController(QObject *parent = nullptr);

    HistoryNotifier *history() const { return _history; }
    void setHistory(HistoryNotifier *history);

    Q_INVOKABLE void approve(const QString &inboxKey);
    Q_INVOKABLE void reject(const QString &inboxKey);
    // `action` as in the timeline rows: "copy", "send", "cancelReceive", "open" or "reveal".
    Q_INVOKABLE void runCardAction(const QString &timelineKey, const QString &action);

Q_SIGNALS:
    void historyChanged();

private:
    QPointer<HistoryNotifier> _history;
};

} // namespace paxlume
