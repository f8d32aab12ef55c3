#pragma once

// What the screens open above themselves: modal bottom sheets, dialogs and the system's file and
// folder panels. Beside RootNavigator (the root view's own navigation: sections, pages), this is
// the window's navigator of overlays. One is registered per QML engine (the window's); pages'
// controllers find it through the engine that made them. None registered means the root
// navigator is unavailable. Tests register a fake (tests/support/fake_screen_navigator.h).

#include "core/async/shared_future.h"

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class QQmlEngine;
class QQuickWindow;

namespace paxlume {

struct ConfirmDialogOptions {
    QString title;
    QString text;
    QString cancelLabel = QStringLiteral("Cancel");
    QString confirmLabel;
    // The confirm button in the error colour.
    bool destructive = false;
};

struct FilePickerOptions {
    QString title;
    bool multiple = true;
};

struct FolderPickerOptions {
    QString title;
    // The confirm button's label; the panel's own when empty.
    QString acceptLabel;
};

class ScreenNavigator {
public:
    virtual ~ScreenNavigator() = default;

    // A modal bottom sheet over the whole window. `source` is a QML file whose root is an
    // AppBottomSheet; `properties` are set on it before it opens. Completes once it has closed,
    // with the value given to its finish(), or an invalid value when it was dismissed (Escape,
    // a click outside, dragged down).
    virtual QCoro::Task<QVariant> showSheet(QUrl source, QVariantMap properties) = 0;
    // A modal dialog; `source`'s root is an AppDialog. Completes as showSheet does.
    virtual QCoro::Task<QVariant> showDialog(QUrl source, QVariantMap properties) = 0;
    // The standard two-button dialog (AppConfirmDialog): true only when the confirm button
    // closed it.
    virtual QCoro::Task<bool> confirm(ConfirmDialogOptions options);
    // The file panel, starting in the user's home folder: the chosen local paths, none when it
    // was cancelled. A panel that cannot be shown ends the pick at once with none and tells the
    // user why.
    virtual QCoro::Task<QStringList> pickFiles(FilePickerOptions options) = 0;
    // The folder panel, as the file panel: the chosen local path, none when it was cancelled or
    // could not be shown.
    virtual QCoro::Task<std::optional<QString>> pickFolder(FolderPickerOptions options) = 0;

    // At quit: ends every sheet, dialog and panel on screen without a result (each wait
    // completes as for a dismissal) and completes once every wait has; from then on each one
    // asked for ends at once with none and shows nothing.
    virtual QCoro::Task<void> shutdown() = 0;

    // A QML file of the module Paxlume.Ui by its path under library/ ("features/sync/...").
    static QUrl moduleUrl(const QString &path);

    // The navigator registered for a QML engine (given as a QObject); none when none is.
    static ScreenNavigator *of(const QObject *engine);
    // Registers `navigator` for `engine` (none unregisters); the caller keeps it alive for as
    // long as it is registered.
    static void attach(QObject &engine, ScreenNavigator *navigator);
};

// The real one: sheets, dialogs and panels in a Qt Quick window. The panels are Qt Quick
// Dialogs' FileDialog and FolderDialog: the platform's own where the desktop offers one, else
// Qt's drawn ones, which need QML modules of their own (Qt.labs.folderlistmodel among them).
class QuickScreenNavigator final : public ScreenNavigator {
public:
    static constexpr auto kFilePanelFailed = "Unable to open the file picker.";
    static constexpr auto kFolderPanelFailed = "Unable to open the folder picker.";

    // `showError` tells the user that a panel could not be shown; AppNotification::error when
    // none is given.
    explicit QuickScreenNavigator(
        QQuickWindow &window, std::function<void(const QString &)> showError = {});

    QCoro::Task<QVariant> showSheet(QUrl source, QVariantMap properties) override;
    QCoro::Task<QVariant> showDialog(QUrl source, QVariantMap properties) override;
    QCoro::Task<QStringList> pickFiles(FilePickerOptions options) override;
    QCoro::Task<std::optional<QString>> pickFolder(FolderPickerOptions options) override;
    QCoro::Task<void> shutdown() override;

private:
    // What is on screen and the waits for it; the waits share it, so one that ends after the
    // navigator has gone touches nothing of the navigator.
    struct Presentations {
        QList<QPointer<QObject>> shown;
        int waiting = 0;
        bool shutDown = false;
        // Settled when the last wait ends after shutdown().
        std::optional<Completer<void>> allEnded;
    };

    struct Presented {
        QVariant result;
        // False when the object could not be made or its failed() said it could not be shown.
        bool shown = false;
    };

    // Creates `source` in the window, calls its open() and completes with what its
    // finished(result) signal gives; the object is deleted afterwards. No result when the window
    // has gone, the file could not be made, or the object's failed() signal came. `opened` is
    // called with the window once open() has returned.
    QCoro::Task<Presented> _present(
        QUrl source, QVariantMap properties, std::function<void(QQuickWindow &)> opened = {});
    // Shows a panel (AppFilePicker or AppFolderPicker) whose drawn form is `dialogType` of
    // QtQuick.Dialogs.quickimpl; none after telling the user `failure` when it cannot be shown.
    QCoro::Task<std::optional<QVariant>> _presentPanel(
        QString path, QVariantMap properties, QString dialogType, QString failure);
    QQmlEngine *_engine() const;

    QPointer<QQuickWindow> _window;
    std::function<void(const QString &)> _showError;
    std::shared_ptr<Presentations> _presentations = std::make_shared<Presentations>();
};

} // namespace paxlume
