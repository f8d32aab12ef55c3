#pragma once

// Which dashboard section is shown, for everyone who switches sections (the dashboard page, the
// root view, the drop zone), over the dashboard snapshots. The section is not stored: every run
// starts on sync, and new snapshots never change it.

#include "features/dashboard/presentation/dashboard_state.h"

#include "core/async/broadcast_stream.h"
#include "core/domain/repositories/dashboard_repository.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace paxlume {

class AppProviders;

class DashboardNotifier final : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the provider scope.")
    Q_PROPERTY(int selectedIndex READ selectedIndex NOTIFY stateChanged)
    Q_PROPERTY(QString selectedSectionName READ selectedSectionName NOTIFY stateChanged)
    Q_PROPERTY(QString displayName READ displayName NOTIFY stateChanged)
    Q_PROPERTY(bool paused READ paused NOTIFY stateChanged)
    Q_PROPERTY(bool isOnboarded READ isOnboarded NOTIFY stateChanged)

public:
    explicit DashboardNotifier(
        std::shared_ptr<DashboardRepository> repository, QObject *parent = nullptr);
    ~DashboardNotifier() override;

    const DashboardState &state() const { return _state; }

    // Publishes the state with `section` unless it is already the selected one.
    void selectSection(DashboardSection section);
    // The section at a navigation index; an index outside the four is ignored.
    Q_INVOKABLE void selectSectionAt(int index);

    // Stops following the snapshots; the last state stays.
    void dispose();

    int selectedIndex() const { return dashboardSectionIndex(_state.selectedSection); }
    QString selectedSectionName() const { return enumNameText(_state.selectedSection); }
    QString displayName() const { return _state.identity.displayName; }
    bool paused() const { return _state.paused; }
    bool isOnboarded() const { return _state.isOnboarded; }

Q_SIGNALS:
    // A new state was published.
    void stateChanged();

private:
    void _publish(DashboardState state);

    std::shared_ptr<DashboardRepository> _repository;
    DashboardState _state;
    Subscription _snapshots;
};

// The scope's one dashboard notifier, made on the first read and kept for the scope's life.
DashboardNotifier &dashboardNotifierProvider(AppProviders &providers);

} // namespace paxlume
