/*
 * Holds the current dashboard state and announces each replacement. Repository snapshots and
 * section choices both end in `_publish`, which stores the state before it emits, so listeners
 * read the new values.
 */
#include "features/dashboard/presentation/dashboard_notifier.h"

#include "core/presentation/providers/app_providers.h"

namespace paxlume {

// The repository must not be null: the initial state is read from it, which relies on
// `_repository` being declared before `_state`.
DashboardNotifier::DashboardNotifier(
    std::shared_ptr<DashboardRepository> repository, QObject *parent)
    : QObject(parent)
    , _repository(std::move(repository))
    , _state(DashboardState::fromSnapshot(_repository->currentDashboard()))
{
    // The current section is passed along; without it each snapshot would switch back to the
    // default, sync.
    _snapshots = _repository->watchDashboard().listen([this](const DashboardSnapshot &snapshot) {
        _publish(DashboardState::fromSnapshot(snapshot, _state.selectedSection));
    });
}

DashboardNotifier::~DashboardNotifier() = default;

void DashboardNotifier::selectSection(DashboardSection section)
{
    if (section == _state.selectedSection)
        return;
    _publish(_state.copyWith(section));
}

void DashboardNotifier::selectSectionAt(int index)
{
    if (const auto section = dashboardSectionAt(index))
        selectSection(*section);
}

void DashboardNotifier::dispose()
{
    _snapshots.cancel();
}

void DashboardNotifier::_publish(DashboardState state)
{
    _state = std::move(state);
    Q_EMIT stateChanged();
}

DashboardNotifier &dashboardNotifierProvider(AppProviders &providers)
{
    return providers.notifier<DashboardNotifier>([](AppProviders &scope) {
        return std::make_unique<DashboardNotifier>(scope.dashboardRepository());
    });
}

} // namespace paxlume
