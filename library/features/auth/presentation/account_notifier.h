#pragma once

// The account state behind the account page and the settings section's account card. Actions run
// one at a time from the user's point of view: while one runs the state is busy with its action
// set; every new account snapshot replaces only the snapshot.

#include "core/async/alive_guard.h"
#include "core/async/broadcast_stream.h"
#include "core/domain/repositories/account_repository.h"
#include "features/auth/presentation/account_state.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace paxlume {

class AppProviders;

class AccountNotifier : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the provider scope.")
    Q_PROPERTY(bool isSignedIn READ isSignedIn NOTIFY stateChanged)
    Q_PROPERTY(QString accountEmail READ accountEmail NOTIFY stateChanged)
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY stateChanged)
    // The running action's name ("signOut"), empty when none runs.
    Q_PROPERTY(QString activeAction READ activeActionName NOTIFY stateChanged)
    Q_PROPERTY(bool hasTicket READ hasTicket NOTIFY stateChanged)
    Q_PROPERTY(QString ticketDisplayName READ ticketDisplayName NOTIFY stateChanged)
    // The ticket's QR payload: it carries the link secret, so it is drawn, never logged.
    Q_PROPERTY(QString ticketPayload READ ticketPayload NOTIFY stateChanged)

public:
    explicit AccountNotifier(
        std::shared_ptr<AccountRepository> repository, QObject *parent = nullptr);
    ~AccountNotifier() override;

    const AccountState &state() const { return _state; }

    QCoro::Task<void> signOut();
    // The new ticket, or none when the engine made none.
    QCoro::Task<std::optional<AccountLinkTicket>> createAccountLinkTicket();
    QCoro::Task<void> cancelAccountLinkTicket();

    // Stops listening; the state stays as it is. Safe to call twice.
    void dispose();

    bool isSignedIn() const { return _state.isSignedIn(); }
    QString accountEmail() const { return _state.snapshot.accountEmail.value_or(QString()); }
    bool isBusy() const { return _state.isBusy; }
    QString activeActionName() const;
    bool hasTicket() const { return _state.ticket().has_value(); }
    QString ticketDisplayName() const;
    QString ticketPayload() const;

Q_SIGNALS:
    void stateChanged();

private:
    void _setState(AccountState state);
    void _beginAction(AccountAction action);
    void _endAction();
    template <typename T>
    QCoro::Task<T> _finishAction(QCoro::Task<T> call);

    std::shared_ptr<AccountRepository> _repository;
    AccountState _state;
    Subscription _accountListener;
    AliveGuard _alive; // declared last: tokens die first
};

// The scope's account notifier, made on first read.
AccountNotifier &accountNotifierProvider(AppProviders &providers);

} // namespace paxlume
