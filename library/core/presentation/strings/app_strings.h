#pragma once

// The screens' user texts, as QML reads them: AppStrings.<section>.<key>. Each feature writes its
// section once, in features/<feature>/presentation/<feature>_texts.def as PAXLUME_TEXT(Name, text)
// rows; <feature>_texts.h makes them the constants that C++ code and tests use
// (paxlume::<feature>_texts::kName), and AppStrings makes them the section's map (key "name").

#include <QObject>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace paxlume {

// Texts that no single feature owns.
namespace common_texts {
#define PAXLUME_TEXT(name, text) inline constexpr auto k##name = text;
#include "core/presentation/strings/common_texts.def"
#undef PAXLUME_TEXT
} // namespace common_texts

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
