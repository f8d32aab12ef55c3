#pragma once

// Controls as assistive technology needs them, where Qt Quick 6.4 falls short:
// - its buttons list a press action that does nothing (and a check box's toggle), so a screen
//   reader or an AT-SPI client cannot press one; every Qt Quick Controls button, ours and the
//   toolkit's own (dialog buttons, list delegates), now clicks on press and toggle, as a pointer
//   does. A QML `Accessible.onPressAction` handler on a button would click it a second time.
// - a TextField has the text interface but not the editable-text one, so it can be read and
//   never typed into. TextFieldAccessible stands in for Qt Quick's interface for every single-
//   line field (the items TextInput is built on): it reads and edits the field through its
//   public properties and methods, names it by its `Accessible.name` and reports its focus.
// - no item ever reports being disabled: a disabled button reads as enabled to assistive
//   technology, though it ignores presses. Every button now reports it (ButtonStateAccessible).

#include <QAccessibleInterface>
#include <QPointer>

class QQuickItem;
class QQuickWindow;

namespace paxlume {

class TextFieldAccessible : public QAccessibleInterface,
                            public QAccessibleTextInterface,
                            public QAccessibleEditableTextInterface,
                            public QAccessibleActionInterface {
public:
    explicit TextFieldAccessible(QQuickItem *field);

    // QAccessibleInterface
    bool isValid() const override;
    QObject *object() const override;
    QWindow *window() const override;
    QAccessibleInterface *childAt(int x, int y) const override;
    QAccessibleInterface *parent() const override;
    QAccessibleInterface *child(int index) const override;
    int childCount() const override;
    int indexOfChild(const QAccessibleInterface *child) const override;
    QString text(QAccessible::Text type) const override;
    void setText(QAccessible::Text type, const QString &text) override;
    QRect rect() const override;
    QAccessible::Role role() const override;
    QAccessible::State state() const override;
    void *interface_cast(QAccessible::InterfaceType type) override;

    // QAccessibleTextInterface
    void selection(int selectionIndex, int *startOffset, int *endOffset) const override;
    int selectionCount() const override;
    void addSelection(int startOffset, int endOffset) override;
    void removeSelection(int selectionIndex) override;
    void setSelection(int selectionIndex, int startOffset, int endOffset) override;
    int cursorPosition() const override;
    void setCursorPosition(int position) override;
    QString text(int startOffset, int endOffset) const override;
    int characterCount() const override;
    QRect characterRect(int offset) const override;
    int offsetAtPoint(const QPoint &point) const override;
    void scrollToSubstring(int startIndex, int endIndex) override;
    QString attributes(int offset, int *startOffset, int *endOffset) const override;

    // QAccessibleEditableTextInterface
    void deleteText(int startOffset, int endOffset) override;
    void insertText(int offset, const QString &text) override;
    void replaceText(int startOffset, int endOffset, const QString &text) override;

    // QAccessibleActionInterface
    QStringList actionNames() const override;
    void doAction(const QString &actionName) override;
    QStringList keyBindingsForAction(const QString &actionName) const override;

private:
    QString _value() const;
    bool _readOnly() const;
    QRect _screenRect(const QRectF &itemRect) const;

    QPointer<QQuickItem> _field;
};

// Stands in front of Qt Quick's own interface of a button: everything is Qt Quick's, except that
// a disabled button reports being disabled. Qt Quick's interface is made, and kept in the
// accessibility cache, before this one; this one replaces it there and deletes it when it goes.
class ButtonStateAccessible : public QAccessibleInterface {
public:
    ButtonStateAccessible(QQuickItem *button, QAccessibleInterface *quick);
    ~ButtonStateAccessible() override;

    bool isValid() const override;
    QObject *object() const override;
    QWindow *window() const override;
    QList<QPair<QAccessibleInterface *, QAccessible::Relation>> relations(
        QAccessible::Relation match) const override;
    QAccessibleInterface *focusChild() const override;
    QAccessibleInterface *childAt(int x, int y) const override;
    QAccessibleInterface *parent() const override;
    QAccessibleInterface *child(int index) const override;
    int childCount() const override;
    int indexOfChild(const QAccessibleInterface *child) const override;
    QString text(QAccessible::Text type) const override;
    void setText(QAccessible::Text type, const QString &text) override;
    QRect rect() const override;
    QAccessible::Role role() const override;
    QAccessible::State state() const override;
    QColor foregroundColor() const override;
    QColor backgroundColor() const override;
    void *interface_cast(QAccessible::InterfaceType type) override;

private:
    QPointer<QQuickItem> _button;
    QAccessibleInterface *_quick;
    QAccessible::Id _quickId;
};

// Installs all three for the whole application. Call before the first accessibility interface is
// asked for (with the controls' style); later calls do nothing.
void installControlAccessibility();

// Scrolls the nearest flickable around the window's focused item so that the item is in view,
// clear of the floating navigation bar, whenever the focus moves: a control reached by Tab or
// focused by assistive technology is seen where it is announced.
void revealFocusedItems(QQuickWindow &window);

} // namespace paxlume
