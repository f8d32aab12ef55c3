#pragma once

// What the screens open above themselves: modal bottom sheets, dialogs and the system's file and
// folder panels. Beside RootNavigator (the root view's own navigation: sections, pages), this is
// the window's navigator of overlays. One is registered per QML engine (the window's); pages'
// controllers find it through the engine that made them. None registered means the root
// navigator is unavailable. Tests register a fake (tests/support/fake_screen_navigator.h).

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>

#include <optional>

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
    // The file panel: the chosen local paths, none when it was cancelled.
    virtual QCoro::Task<QStringList> pickFiles(FilePickerOptions options) = 0;
    // The folder panel: the chosen local path, none when it was cancelled.
    virtual QCoro::Task<std::optional<QString>> pickFolder(FolderPickerOptions options) = 0;

    // A QML file of the module Paxlume.Ui by its path under library/ ("features/sync/...").
    static QUrl moduleUrl(const QString &path);

    // The navigator registered for a QML engine (given as a QObject); none when none is.
    static ScreenNavigator *of(const QObject *engine);
    // Registers `navigator` for `engine` (none unregisters); the caller keeps it alive for as
    // long as it is registered.
    static void attach(QObject &engine, ScreenNavigator *navigator);
};

// The real one: sheets, dialogs and panels in a Qt Quick window.
class QuickScreenNavigator final : public ScreenNavigator {
public:
    explicit QuickScreenNavigator(QQuickWindow &window);

    QCoro::Task<QVariant> showSheet(QUrl source, QVariantMap properties) override;
    QCoro::Task<QVariant> showDialog(QUrl source, QVariantMap properties) override;
    QCoro::Task<QStringList> pickFiles(FilePickerOptions options) override;
    QCoro::Task<std::optional<QString>> pickFolder(FolderPickerOptions options) override;

private:
    // Creates `source` in the window, calls its open() and completes with what its
    // finished(result) signal gives; the object is deleted afterwards. Invalid when the window
    // has gone or the file could not be made.
    QCoro::Task<QVariant> _present(QUrl source, QVariantMap properties);

    QPointer<QQuickWindow> _window;
};

} // namespace paxlume
