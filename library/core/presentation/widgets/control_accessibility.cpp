#include "core/presentation/widgets/control_accessibility.h"

#include <algorithm>

#include <QMetaType>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqml.h>

namespace paxlume {

namespace {

// The classes every Qt Quick Controls button and every single-line field derive from.
constexpr const char *kButtonClass = "QQuickAbstractButton";
constexpr const char *kTextInputClass = "QQuickTextInput";
// The object behind `Accessible.*` in QML, and its pointer type as QML registers it.
constexpr const char *kAccessibleAttachedClass = "QQuickAccessibleAttached";
constexpr const char *kAccessibleAttachedType = "QQuickAccessibleAttached*";
constexpr const char *kFlickableClass = "QQuickFlickable";
// Space kept above a revealed item, and below it, where the dashboard's navigation bar floats
// over the bottom of every section.
constexpr qreal kRevealTopMargin = 16;
constexpr qreal kRevealBottomMargin = 112;

// The item's `Accessible` attached object, if it has one. Qt Quick asks for the item's interface
// while that object is still being made, before QML has registered it; it is the item's child by
// then.
QObject *accessibleAttached(QObject *item)
{
    static const QMetaObject *attachedType
        = QMetaType::fromName(kAccessibleAttachedType).metaObject();
    if (attachedType) {
        if (QObject *attached = qmlAttachedPropertiesObject(
                item, qmlAttachedPropertiesFunction(item, attachedType), false))
            return attached;
    }
    for (QObject *child : item->children()) {
        if (child->inherits(kAccessibleAttachedClass))
            return child;
    }
    return nullptr;
}

} // namespace

// Clicks its button when assistive technology presses or toggles it. A child of the button's
// attached object, so it lives exactly as long as the connection it serves.
class AccessiblePressRelay : public QObject {
    Q_OBJECT

public:
    AccessiblePressRelay(QQuickItem *button, QObject *attached)
        : QObject(attached)
        , _button(button)
    {
        connect(attached, SIGNAL(pressAction()), this, SLOT(click()));
        connect(attached, SIGNAL(toggleAction()), this, SLOT(click()));
    }

    static void attach(QQuickItem *button)
    {
        // Not made here: making one asks for the item's interface again. Qt Quick Controls make
        // it for every control once accessibility is on (`Accessible.*` in QML does too), but
        // the interface may be asked for while the control is still being completed, and a
        // control built by Qt's own QML (the file dialog's rows) can get a second one then: so
        // every one the button has now and on the next turn of the loop gets a relay. Qt emits
        // the action on one of them only.
        _attachNow(button);
        QMetaObject::invokeMethod(
            button, [button] { _attachNow(button); }, Qt::QueuedConnection);
    }

private Q_SLOTS:
    void click()
    {
        // On a later turn, as a pointer's click arrives: the action's caller waits for its
        // answer (AT-SPI clients give up within a second), not for what the click starts.
        QMetaObject::invokeMethod(
            this,
            [this] {
                // What a pointer could not click, assistive technology cannot either.
                if (_button && _button->isEnabled() && _button->isVisible())
                    QMetaObject::invokeMethod(_button, "clicked");
            },
            Qt::QueuedConnection);
    }

private:
    static void _attachNow(QQuickItem *button)
    {
        QObjectList attachedObjects;
        if (QObject *registered = accessibleAttached(button))
            attachedObjects.append(registered);
        for (QObject *child : button->children()) {
            if (child->inherits(kAccessibleAttachedClass) && !attachedObjects.contains(child))
                attachedObjects.append(child);
        }
        for (QObject *attached : std::as_const(attachedObjects)) {
            if (!attached->findChild<AccessiblePressRelay *>({}, Qt::FindDirectChildrenOnly))
                new AccessiblePressRelay(button, attached);
        }
    }

    QPointer<QQuickItem> _button;
};

namespace {

// The button whose interface is being made by Qt Quick's factory, which this one lets through.
QQuickItem *buttonInTheMaking = nullptr;

QAccessibleInterface *controlFactory(const QString &, QObject *object)
{
    auto *item = qobject_cast<QQuickItem *>(object);
    if (!item || item == buttonInTheMaking)
        return nullptr;
    if (item->inherits(kButtonClass)) {
        // Qt Quick's own interface serves the button; its press now reaches the relay.
        AccessiblePressRelay::attach(item);
        buttonInTheMaking = item;
        QAccessibleInterface *quick = QAccessible::queryAccessibleInterface(item);
        buttonInTheMaking = nullptr;
        return quick ? new ButtonStateAccessible(item, quick) : nullptr;
    }
    if (item->inherits(kTextInputClass))
        return new TextFieldAccessible(item);
    return nullptr;
}

} // namespace

ButtonStateAccessible::ButtonStateAccessible(QQuickItem *button, QAccessibleInterface *quick)
    : _button(button)
    , _quick(quick)
    , _quickId(QAccessible::uniqueId(quick))
{
}

ButtonStateAccessible::~ButtonStateAccessible()
{
    // By its id: the cache may have deleted it already, when it empties itself at exit.
    QAccessible::deleteAccessibleInterface(_quickId);
}

bool ButtonStateAccessible::isValid() const
{
    return !_button.isNull() && _quick->isValid();
}

QObject *ButtonStateAccessible::object() const
{
    return _button;
}

QWindow *ButtonStateAccessible::window() const
{
    return _quick->window();
}

QList<QPair<QAccessibleInterface *, QAccessible::Relation>> ButtonStateAccessible::relations(
    QAccessible::Relation match) const
{
    return _quick->relations(match);
}

QAccessibleInterface *ButtonStateAccessible::focusChild() const
{
    return _quick->focusChild();
}

QAccessibleInterface *ButtonStateAccessible::childAt(int x, int y) const
{
    return _quick->childAt(x, y);
}

QAccessibleInterface *ButtonStateAccessible::parent() const
{
    return _quick->parent();
}

QAccessibleInterface *ButtonStateAccessible::child(int index) const
{
    return _quick->child(index);
}

int ButtonStateAccessible::childCount() const
{
    return _quick->childCount();
}

int ButtonStateAccessible::indexOfChild(const QAccessibleInterface *child) const
{
    return _quick->indexOfChild(child);
}

QString ButtonStateAccessible::text(QAccessible::Text type) const
{
    return _quick->text(type);
}

void ButtonStateAccessible::setText(QAccessible::Text type, const QString &text)
{
    _quick->setText(type, text);
}

QRect ButtonStateAccessible::rect() const
{
    return _quick->rect();
}

QAccessible::Role ButtonStateAccessible::role() const
{
    return _quick->role();
}

QAccessible::State ButtonStateAccessible::state() const
{
    QAccessible::State state = _quick->state();
    state.disabled = !_button || !_button->isEnabled();
    return state;
}

QColor ButtonStateAccessible::foregroundColor() const
{
    return _quick->foregroundColor();
}

QColor ButtonStateAccessible::backgroundColor() const
{
    return _quick->backgroundColor();
}

void *ButtonStateAccessible::interface_cast(QAccessible::InterfaceType type)
{
    return _quick->interface_cast(type);
}

TextFieldAccessible::TextFieldAccessible(QQuickItem *field)
    : _field(field)
{
}

bool TextFieldAccessible::isValid() const
{
    return !_field.isNull();
}

QObject *TextFieldAccessible::object() const
{
    return _field;
}

QWindow *TextFieldAccessible::window() const
{
    return _field ? _field->window() : nullptr;
}

QAccessibleInterface *TextFieldAccessible::childAt(int, int) const
{
    return nullptr;
}

QAccessibleInterface *TextFieldAccessible::parent() const
{
    if (!_field)
        return nullptr;
    // The accessible parent is the nearest ancestor that lists the field among its children:
    // items without accessible properties are skipped by the tree, and the window stands for
    // its content item.
    QQuickWindow *window = _field->window();
    for (QQuickItem *ancestor = _field->parentItem(); ancestor; ancestor = ancestor->parentItem()) {
        if (window && ancestor == window->contentItem())
            return QAccessible::queryAccessibleInterface(window);
        QAccessibleInterface *candidate = QAccessible::queryAccessibleInterface(ancestor);
        if (candidate && candidate->indexOfChild(this) >= 0)
            return candidate;
    }
    return window ? QAccessible::queryAccessibleInterface(window) : nullptr;
}

QAccessibleInterface *TextFieldAccessible::child(int) const
{
    return nullptr;
}

int TextFieldAccessible::childCount() const
{
    return 0;
}

int TextFieldAccessible::indexOfChild(const QAccessibleInterface *) const
{
    return -1;
}

QString TextFieldAccessible::text(QAccessible::Text type) const
{
    if (!_field)
        return {};
    switch (type) {
    case QAccessible::Name:
    case QAccessible::Description:
        if (const QObject *attached = accessibleAttached(_field)) {
            const QString value
                = attached->property(type == QAccessible::Name ? "name" : "description").toString();
            if (!value.isEmpty())
                return value;
        }
        return type == QAccessible::Name ? _field->property("placeholderText").toString()
                                         : QString();
    case QAccessible::Value:
        return _value();
    case QAccessible::Help:
    case QAccessible::Accelerator:
    case QAccessible::DebugDescription:
    case QAccessible::UserText:
        break;
    }
    return {};
}

void TextFieldAccessible::setText(QAccessible::Text type, const QString &text)
{
    if (type == QAccessible::Value)
        replaceText(0, characterCount(), text);
}

QRect TextFieldAccessible::rect() const
{
    return _field ? _screenRect(QRectF(0, 0, _field->width(), _field->height())) : QRect();
}

QAccessible::Role TextFieldAccessible::role() const
{
    return QAccessible::EditableText;
}

QAccessible::State TextFieldAccessible::state() const
{
    QAccessible::State state;
    if (!_field)
        return state;
    const QQuickWindow *window = _field->window();
    state.invisible = !window || !window->isVisible() || !_field->isVisible()
        || qFuzzyIsNull(_field->opacity());
    if (window && !state.invisible) {
        const QRectF inScene = _field->mapRectToScene(_field->boundingRect());
        state.offscreen = !inScene.intersects(QRectF(0, 0, window->width(), window->height()));
    }
    state.disabled = !_field->isEnabled();
    state.focusable = true;
    state.focused = _field->hasActiveFocus();
    state.readOnly = _readOnly();
    state.editable = !state.readOnly;
    state.selectableText = true;
    return state;
}

void *TextFieldAccessible::interface_cast(QAccessible::InterfaceType type)
{
    switch (type) {
    case QAccessible::TextInterface:
        return static_cast<QAccessibleTextInterface *>(this);
    case QAccessible::EditableTextInterface:
        return static_cast<QAccessibleEditableTextInterface *>(this);
    case QAccessible::ActionInterface:
        return static_cast<QAccessibleActionInterface *>(this);
    default:
        return nullptr;
    }
}

void TextFieldAccessible::selection(int selectionIndex, int *startOffset, int *endOffset) const
{
    *startOffset = 0;
    *endOffset = 0;
    if (selectionIndex == 0 && _field) {
        *startOffset = _field->property("selectionStart").toInt();
        *endOffset = _field->property("selectionEnd").toInt();
    }
}

int TextFieldAccessible::selectionCount() const
{
    int start = 0;
    int end = 0;
    selection(0, &start, &end);
    return start != end ? 1 : 0;
}

void TextFieldAccessible::addSelection(int startOffset, int endOffset)
{
    setSelection(0, startOffset, endOffset);
}

void TextFieldAccessible::removeSelection(int selectionIndex)
{
    if (selectionIndex == 0 && _field)
        QMetaObject::invokeMethod(_field, "deselect");
}

void TextFieldAccessible::setSelection(int selectionIndex, int startOffset, int endOffset)
{
    if (selectionIndex == 0 && _field)
        QMetaObject::invokeMethod(_field, "select", Q_ARG(int, startOffset), Q_ARG(int, endOffset));
}

int TextFieldAccessible::cursorPosition() const
{
    return _field ? _field->property("cursorPosition").toInt() : 0;
}

void TextFieldAccessible::setCursorPosition(int position)
{
    if (_field)
        _field->setProperty("cursorPosition", position);
}

QString TextFieldAccessible::text(int startOffset, int endOffset) const
{
    const QString value = _value();
    if (endOffset < 0 || endOffset > value.size())
        endOffset = static_cast<int>(value.size());
    startOffset = qBound(0, startOffset, endOffset);
    return value.mid(startOffset, endOffset - startOffset);
}

int TextFieldAccessible::characterCount() const
{
    return static_cast<int>(_value().size());
}

QRect TextFieldAccessible::characterRect(int offset) const
{
    if (!_field)
        return {};
    QRectF inItem;
    QMetaObject::invokeMethod(
        _field, "positionToRectangle", Q_RETURN_ARG(QRectF, inItem), Q_ARG(int, offset));
    return _screenRect(inItem);
}

int TextFieldAccessible::offsetAtPoint(const QPoint &) const
{
    // Qt Quick offers the position under a point only to QML (positionAt takes script
    // arguments); -1 is the interface's "unknown".
    return -1;
}

void TextFieldAccessible::scrollToSubstring(int, int)
{
}

QString TextFieldAccessible::attributes(int, int *startOffset, int *endOffset) const
{
    *startOffset = 0;
    *endOffset = characterCount();
    return {};
}

void TextFieldAccessible::deleteText(int startOffset, int endOffset)
{
    if (_field && !_readOnly())
        QMetaObject::invokeMethod(_field, "remove", Q_ARG(int, startOffset), Q_ARG(int, endOffset));
}

void TextFieldAccessible::insertText(int offset, const QString &text)
{
    if (_field && !_readOnly())
        QMetaObject::invokeMethod(_field, "insert", Q_ARG(int, offset), Q_ARG(QString, text));
}

void TextFieldAccessible::replaceText(int startOffset, int endOffset, const QString &text)
{
    deleteText(startOffset, endOffset);
    insertText(qMin(startOffset, endOffset), text);
}

QStringList TextFieldAccessible::actionNames() const
{
    return {setFocusAction()};
}

void TextFieldAccessible::doAction(const QString &actionName)
{
    if (_field && actionName == setFocusAction())
        _field->forceActiveFocus(Qt::OtherFocusReason);
}

QStringList TextFieldAccessible::keyBindingsForAction(const QString &) const
{
    return {};
}

QString TextFieldAccessible::_value() const
{
    if (!_field)
        return {};
    // A password field reads as its masked text.
    const bool masked = _field->property("echoMode").toInt() != 0;
    return _field->property(masked ? "displayText" : "text").toString();
}

bool TextFieldAccessible::_readOnly() const
{
    return _field && _field->property("readOnly").toBool();
}

QRect TextFieldAccessible::_screenRect(const QRectF &itemRect) const
{
    const QQuickWindow *window = _field ? _field->window() : nullptr;
    if (!window)
        return {};
    const QRectF inScene = _field->mapRectToScene(itemRect);
    return QRect(window->mapToGlobal(inScene.topLeft().toPoint()), inScene.size().toSize());
}

void revealFocusedItems(QQuickWindow &window)
{
    QObject::connect(&window, &QQuickWindow::activeFocusItemChanged, &window, [&window] {
        QQuickItem *item = window.activeFocusItem();
        if (!item)
            return;
        QQuickItem *flickable = item->parentItem();
        while (flickable && !flickable->inherits(kFlickableClass))
            flickable = flickable->parentItem();
        auto *content
            = flickable ? flickable->property("contentItem").value<QQuickItem *>() : nullptr;
        if (!content)
            return;
        const QRectF place = item->mapRectToItem(content, item->boundingRect());
        const qreal view = flickable->height();
        const qreal current = flickable->property("contentY").toReal();
        qreal wanted = current;
        if (place.top() - kRevealTopMargin < current)
            wanted = place.top() - kRevealTopMargin;
        else if (place.bottom() + kRevealBottomMargin > current + view)
            wanted = place.bottom() + kRevealBottomMargin - view;
        const qreal end = std::max(0.0, flickable->property("contentHeight").toReal() - view);
        wanted = std::clamp(wanted, 0.0, end);
        if (!qFuzzyCompare(wanted + 1, current + 1))
            flickable->setProperty("contentY", wanted);
    });
}

void installControlAccessibility()
{
    // The factory installed last is asked first, so it sees controls before Qt Quick's own.
    static const bool installed = [] {
        QAccessible::installFactory(controlFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

} // namespace paxlume

#include "control_accessibility.moc"
