#pragma once

// The account link page's flows: the notice shown after the first frame, the ticket created and
// cancelled, the desktop unlinked, and the page closing itself once a pending ticket gives way
// to a linked account (or, for a page opened with a notice, once the account signs in).
//
// The page is closed through closeRequested(result): true after a link or a verified sign-in,
// false by the back button. It is asked for at most once.

#include "core/presentation/controllers/page_controller.h"
#include "features/auth/presentation/account_notifier.h"
#include "features/auth/presentation/account_state.h"
#include "features/pairing/presentation/pairing_notifier.h"

#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace paxlume {

class AuthPageController : public PageController {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(
        paxlume::AccountNotifier *account READ account WRITE setAccount NOTIFY accountChanged)
    Q_PROPERTY(
        paxlume::PairingNotifier *pairing READ pairing WRITE setPairing NOTIFY pairingChanged)
    Q_PROPERTY(QString notice READ notice WRITE setNotice NOTIFY noticeChanged)
    Q_PROPERTY(bool closed READ isClosed NOTIFY closeRequested)

public:
    explicit AuthPageController(QObject *parent = nullptr);
    ~AuthPageController() override;

    // The page always runs in this mode.
    AuthMode mode() const { return AuthMode::signIn; }

    AccountNotifier *account() const { return _account; }
    void setAccount(AccountNotifier *account);
    PairingNotifier *pairing() const { return _pairing; }
    void setPairing(PairingNotifier *pairing);
    QString notice() const { return _notice; }
    void setNotice(const QString &notice);
    bool isClosed() const { return _closed; }

    // Success toasts; AppNotification::success unless a test gives another.
    void setSuccessPresenter(std::function<void(const QString &)> presenter);

    // The page drew its first frame.
    Q_INVOKABLE void firstFrameShown();
    Q_INVOKABLE void back();
    Q_INVOKABLE void createTicket();
    Q_INVOKABLE void cancelTicket();
    Q_INVOKABLE void unlink();

Q_SIGNALS:
    void accountChanged();
    void pairingChanged();
    void noticeChanged();
    void closeRequested(bool result);

private:
    void _onAccountChanged();
    void _close(bool result);
    QCoro::Task<void> _unlink(AliveGuard::Token alive);

    QPointer<AccountNotifier> _account;
    QPointer<PairingNotifier> _pairing;
    QString _notice;
    AccountState _previous;
    QMetaObject::Connection _accountConnection;
    std::function<void(const QString &)> _showSuccess;
    bool _closed = false;
};

} // namespace paxlume
