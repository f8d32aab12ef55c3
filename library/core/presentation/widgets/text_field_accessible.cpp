/*
 * Presents Qt Quick text fields to assistive technology as leaf nodes with text, editing and
 * action interfaces. The installed factory wraps each matching item, and the wrapper then answers
 * every query by reading or calling the live field; it caches no text, state or geometry.
 * Properties and methods are reached by name through the meta-object system because the field's
 * C++ class is private to Qt Quick. The field can be gone while the wrapper is still queried, so a
 * null field gives empty results and makes edits do nothing.
 */
#include "core/presentation/widgets/text_field_accessible.h"

#include <QQuickItem>
#include <QQuickWindow>

namespace paxlume {

namespace {

// The class every Qt Quick single-line field derives from (TextField, TextInput).
constexpr const char *kTextInputClass = "QQuickTextInput";
// The object behind `Accessible.*` in QML: a child of the item it describes.
constexpr const char *kAccessibleAttachedClass = "QQuickAccessibleAttached";

// Searches direct children only and returns the first match. Null means the item has no
// `Accessible.*` object, and text() then uses its fallbacks.
QObject *accessibleAttached(const QObject *item)
{
    for (QObject *child : item->children()) {
        if (child->inherits(kAccessibleAttachedClass))
            return child;
    }
    return nullptr;
}

// The class name argument is ignored: inherits() on the object also accepts subclasses. A null
// result tells Qt to go on to the next factory, so other items keep their usual interface. Qt's
// accessibility cache takes ownership of the new wrapper.
QAccessibleInterface *textFieldFactory(const QString &, QObject *object)
{
    if (!object || !object->inherits(kTextInputClass))
        return nullptr;
    auto *item = qobject_cast<QQuickItem *>(object);
    return item ? new TextFieldAccessible(item) : nullptr;
}

} // namespace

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
    // Climbs the visual parents, not the QObject parents, since the accessible tree follows the
    // visual one.
    for (QQuickItem *ancestor = _field->parentItem(); ancestor; ancestor = ancestor->parentItem()) {
        if (window && ancestor == window->contentItem())
            return QAccessible::queryAccessibleInterface(window);
        QAccessibleInterface *candidate = QAccessible::queryAccessibleInterface(ancestor);
        if (candidate && candidate->indexOfChild(this) >= 0)
            return candidate;
    }
    // Reached when no ancestor claims the field. Without a window there is no parent to offer.
    return window ? QAccessible::queryAccessibleInterface(window) : nullptr;
}

QAccessibleInterface *TextFieldAccessible::child(int) const
{
    return nullptr;
}

// The field is a leaf: childAt(), child(), childCount() and indexOfChild() must agree on having no
// children.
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
        // An explicit `Accessible.name` or `Accessible.description` wins. An empty one counts as
        // unset, so a name falls back to the placeholder text and a description stays empty.
        if (const QObject *attached = accessibleAttached(_field)) {
            const QString value
                = attached->property(type == QAccessible::Name ? "name" : "description")
                      .toString();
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

// Only the value can be set. It goes through replaceText(), so a read-only field keeps its
// content.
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
    // A field counts as invisible without a window, in a hidden window, when hidden itself, or at
    // an opacity of practically zero.
    state.invisible = !window || !window->isVisible() || !_field->isVisible()
        || qFuzzyIsNull(_field->opacity());
    if (window && !state.invisible) {
        const QRectF inScene = _field->mapRectToScene(_field->boundingRect());
        // Both rectangles are in scene coordinates, whose origin is the window's top left corner.
        // Touching edges do not intersect: in a window 800 wide, a field starting at x = 800 is
        // off screen, one starting at 799 is not.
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

// Each interface is a separate base class at its own address inside the object, so the cast must
// name the exact type before the pointer becomes `void *`.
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

// A field has at most one selection, at index 0. Another index, or a missing field, reports the
// empty range 0 to 0.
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
    // Equal ends mean just a cursor: 3 and 3 give no selection, 2 and 5 give one.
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

// A negative or too large end means the end of the text, and the start is then held between 0 and
// that end. For "hello", (2, -1) becomes 2 to 5 and gives "llo"; (9, 3) becomes 3 to 3 and gives
// an empty string.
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
    QMetaObject::invokeMethod(_field, "positionToRectangle", Q_RETURN_ARG(QRectF, inItem),
        Q_ARG(int, offset));
    // The field answers in its own coordinates, while the interface expects screen coordinates.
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

// Reports the whole text as a single run without attributes.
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
    // The offsets may come in either order, so the new text goes in at the smaller one: replacing
    // 4 to 1 removes three characters and inserts at 1.
    insertText(qMin(startOffset, endOffset), text);
}

QStringList TextFieldAccessible::actionNames() const
{
    return {setFocusAction()};
}

// Acts only on the one name that actionNames() offers; other names are ignored.
void TextFieldAccessible::doAction(const QString &actionName)
{
    if (_field && actionName == setFocusAction())
        _field->forceActiveFocus(Qt::OtherFocusReason);
}

QStringList TextFieldAccessible::keyBindingsForAction(const QString &) const
{
    return {};
}

// The single source for the value, the substrings and the character count, so that offsets and
// content refer to the same string. Echo mode 0 is the normal, unmasked one.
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
    // Only the corner is moved to the screen; the size comes from the scene rectangle, so scaling
    // by parent items is included. With the window's content at (300, 200), a 100 by 30 field at
    // scene (20, 10) gives (320, 210) and the same size.
    return QRect(window->mapToGlobal(inScene.topLeft().toPoint()), inScene.size().toSize());
}

// May be called repeatedly: the static initialiser runs once, so the factory is not installed
// twice.
void installTextFieldAccessibility()
{
    // The factory installed last is asked first, so it takes fields before Qt Quick's own.
    static const bool installed = [] {
        QAccessible::installFactory(textFieldFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

} // namespace paxlume
