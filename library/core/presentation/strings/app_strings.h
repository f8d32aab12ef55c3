#pragma once

// The screens' user texts, as QML reads them: AppStrings.<section>.<key>. Each feature keeps its
// section in features/<feature>/presentation/<feature>_texts.{h,cpp}: the C++ constants that C++
// code and tests use (namespace paxlume::<feature>_texts, kCamelCase) and a function
// paxlume::<feature>Texts() giving the same texts as a map of camelCase key to text. A section
// whose files do not exist (yet) reads as an empty map.

#include <QObject>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace paxlume {

// Texts that no single feature owns.
namespace common_texts {
inline constexpr auto kCancel = "Cancel";
inline constexpr auto kClose = "Close";
inline constexpr auto kDragHandle = "Drag handle";
} // namespace common_texts

QVariantMap commonTexts();

class AppStrings : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QVariantMap common READ common CONSTANT)
    Q_PROPERTY(QVariantMap sync READ sync CONSTANT)
    Q_PROPERTY(QVariantMap history READ history CONSTANT)
    Q_PROPERTY(QVariantMap pairing READ pairing CONSTANT)
    Q_PROPERTY(QVariantMap onboarding READ onboarding CONSTANT)
    Q_PROPERTY(QVariantMap auth READ auth CONSTANT)
    Q_PROPERTY(QVariantMap settings READ settings CONSTANT)
    Q_PROPERTY(QVariantMap dashboard READ dashboard CONSTANT)

public:
    explicit AppStrings(QObject *parent = nullptr);
    static AppStrings *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

    QVariantMap common() const { return _common; }
    QVariantMap sync() const { return _sync; }
    QVariantMap history() const { return _history; }
    QVariantMap pairing() const { return _pairing; }
    QVariantMap onboarding() const { return _onboarding; }
    QVariantMap auth() const { return _auth; }
    QVariantMap settings() const { return _settings; }
    QVariantMap dashboard() const { return _dashboard; }

private:
    QVariantMap _common;
    QVariantMap _sync;
    QVariantMap _history;
    QVariantMap _pairing;
    QVariantMap _onboarding;
    QVariantMap _auth;
    QVariantMap _settings;
    QVariantMap _dashboard;
};

} // namespace paxlume
