#pragma once

// The application theme: the text styles by role, the colours and the component settings that
// every screen draws with, and the bundled DM Sans font. buildAppTheme() has no inputs, so every
// call gives an equal theme; QML reads it through the singleton AppTheme, whose text scale the
// root view binds to the window-width text scale.

#include <QColor>
#include <QHash>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <optional>

class QQmlEngine;
class QJSEngine;

namespace paxlume {

// One text role. Line height is `lineHeight` × size when set (a fixed height, not a proportion
// of the font's own), else the font's own line spacing.
struct AppTextStyle {
    qreal size = 14;
    int weight = 400;
    qreal letterSpacing = 0;
    std::optional<qreal> lineHeight;
    QColor color;

    bool operator==(const AppTextStyle &) const = default;
    QVariantMap toVariantMap() const;
};

struct AppColors {
    QColor primary {0x2E, 0x2A, 0xE8};
    QColor onPrimary {Qt::white};
    QColor secondary {0xCF, 0xEA, 0xEA};
    QColor onSecondary {0x11, 0x11, 0x11};
    QColor error {0xB3, 0x3A, 0x24};
    QColor onError {Qt::white};
    QColor surface {Qt::white};
    QColor onSurface {0x11, 0x11, 0x11};
    QColor background {0xF3, 0xF0, 0xEA};
    QColor divider {0xE4, 0xDE, 0xD4};
    QColor textPrimary {0x11, 0x11, 0x11};
    QColor textSecondary {0x6B, 0x68, 0x64};
    QColor snackBar {0x1A, 0x1B, 0x4B};
    // The thin warm-grey border of cards and chips: the divider tone at 58 %.
    QColor cardBorder {0xE4, 0xDE, 0xD4, 148};
    QColor cardShadow {0, 0, 0, 9}; // black at 3.5 %

    bool operator==(const AppColors &) const = default;
};

struct AppThemeData {
    QHash<QString, AppTextStyle> textStyles; // by role name ("bodyMedium")
    AppColors colors;

    bool operator==(const AppThemeData &) const = default;
};

AppThemeData buildAppTheme();

// The bundled DM Sans (400 to 700, latin and latin-ext) added to the application's fonts once;
// the family as the font database registered it, or the default family when it could not.
QString bundledFontFamily();

// Qt Quick Controls in the Basic style, which the components restyle (Fusion, Linux's default,
// would draw its own frames), and text fields that assistive technology can type into. Call
// before the first QML engine loads a page.
void applyAppControlsStyle();

class AppTheme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString fontFamily READ fontFamily CONSTANT)
    Q_PROPERTY(qreal textScale READ textScale WRITE setTextScale NOTIFY textScaleChanged)
    Q_PROPERTY(QVariantMap textStyles READ textStyles CONSTANT)
    Q_PROPERTY(int decorationAnimationMs MEMBER kDecorationAnimationMs CONSTANT)
    // Shader effects (blur, glow, shadows) are drawn: false on the software renderer (used
    // offscreen), which draws no shader effect and hides an item that has a layer effect.
    Q_PROPERTY(bool effectsEnabled READ effectsEnabled CONSTANT)

    // Colours.
    Q_PROPERTY(QColor primary READ primary CONSTANT)
    Q_PROPERTY(QColor onPrimary READ onPrimary CONSTANT)
    Q_PROPERTY(QColor secondary READ secondary CONSTANT)
    Q_PROPERTY(QColor onSecondary READ onSecondary CONSTANT)
    Q_PROPERTY(QColor error READ error CONSTANT)
    Q_PROPERTY(QColor onError READ onError CONSTANT)
    Q_PROPERTY(QColor surface READ surface CONSTANT)
    Q_PROPERTY(QColor onSurface READ onSurface CONSTANT)
    Q_PROPERTY(QColor background READ background CONSTANT)
    Q_PROPERTY(QColor divider READ divider CONSTANT)
    Q_PROPERTY(QColor textPrimary READ textPrimary CONSTANT)
    Q_PROPERTY(QColor textSecondary READ textSecondary CONSTANT)
    Q_PROPERTY(QColor snackBar READ snackBar CONSTANT)
    Q_PROPERTY(QColor cardBorder READ cardBorder CONSTANT)
    Q_PROPERTY(QColor cardShadow READ cardShadow CONSTANT)

    // Component geometry, in points.
    Q_PROPERTY(qreal buttonHeight MEMBER kButtonHeight CONSTANT)
    Q_PROPERTY(qreal buttonRadius MEMBER kButtonRadius CONSTANT)
    Q_PROPERTY(qreal filledButtonPaddingH MEMBER kFilledButtonPaddingH CONSTANT)
    Q_PROPERTY(qreal filledButtonPaddingV MEMBER kFilledButtonPaddingV CONSTANT)
    Q_PROPERTY(qreal outlinedButtonPaddingH MEMBER kOutlinedButtonPaddingH CONSTANT)
    Q_PROPERTY(qreal outlinedButtonPaddingV MEMBER kOutlinedButtonPaddingV CONSTANT)
    Q_PROPERTY(qreal cardRadius MEMBER kCardRadius CONSTANT)
    Q_PROPERTY(qreal fieldRadius MEMBER kFieldRadius CONSTANT)
    Q_PROPERTY(qreal fieldPadding MEMBER kFieldPadding CONSTANT)
    Q_PROPERTY(qreal dialogRadius MEMBER kDialogRadius CONSTANT)
    Q_PROPERTY(qreal snackBarRadius MEMBER kSnackBarRadius CONSTANT)
    Q_PROPERTY(qreal sheetRadius MEMBER kSheetRadius CONSTANT)

public:
    static constexpr qreal kButtonHeight = 50;
    static constexpr qreal kButtonRadius = 40;
    static constexpr qreal kFilledButtonPaddingH = 18;
    static constexpr qreal kFilledButtonPaddingV = 10;
    static constexpr qreal kOutlinedButtonPaddingH = 16;
    static constexpr qreal kOutlinedButtonPaddingV = 14;
    static constexpr qreal kCardRadius = 28;
    static constexpr qreal kFieldRadius = 22;
    static constexpr qreal kFieldPadding = 18;
    static constexpr qreal kDialogRadius = 30;
    static constexpr qreal kSnackBarRadius = 18;
    static constexpr qreal kSheetRadius = 28;
    static constexpr int kDecorationAnimationMs = 220;

    explicit AppTheme(QObject *parent = nullptr);
    static AppTheme *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

    const AppThemeData &data() const { return _data; }
    QString fontFamily() const { return _fontFamily; }
    qreal textScale() const { return _textScale; }
    bool effectsEnabled() const { return _effectsEnabled; }
    static bool shaderEffectsAvailable();
    void setTextScale(qreal scale);
    QVariantMap textStyles() const { return _textStyles; }

    // The role's style as a map (size, weight, letterSpacing, lineHeight: 0 for the font's
    // own, color); bodyMedium for an unknown role.
    Q_INVOKABLE QVariantMap textStyle(const QString &role) const;

    QColor primary() const { return _data.colors.primary; }
    QColor onPrimary() const { return _data.colors.onPrimary; }
    QColor secondary() const { return _data.colors.secondary; }
    QColor onSecondary() const { return _data.colors.onSecondary; }
    QColor error() const { return _data.colors.error; }
    QColor onError() const { return _data.colors.onError; }
    QColor surface() const { return _data.colors.surface; }
    QColor onSurface() const { return _data.colors.onSurface; }
    QColor background() const { return _data.colors.background; }
    QColor divider() const { return _data.colors.divider; }
    QColor textPrimary() const { return _data.colors.textPrimary; }
    QColor textSecondary() const { return _data.colors.textSecondary; }
    QColor snackBar() const { return _data.colors.snackBar; }
    QColor cardBorder() const { return _data.colors.cardBorder; }
    QColor cardShadow() const { return _data.colors.cardShadow; }

Q_SIGNALS:
    void textScaleChanged();

private:
    AppThemeData _data;
    QVariantMap _textStyles;
    QString _fontFamily;
    qreal _textScale = 1;
    bool _effectsEnabled = false;
};

} // namespace paxlume
