/*
 * Builds the theme's values and gives them to QML. Constructing AppTheme builds the style table,
 * loads the bundled fonts on first use and decides whether shader effects can be drawn; the styles
 * are then turned into maps once, so that lookups by role just read them. After that the text
 * scale is the one value that changes. applyAppControlsStyle() stands apart and belongs to
 * start-up.
 */
#include "core/presentation/theme/app_theme.h"

#include "core/logging.h"
#include "core/presentation/widgets/control_accessibility.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <array>

namespace paxlume {

namespace {

// The font files compiled into the library (packaging/fonts/dm-sans), one per weight and subset.
constexpr std::array kFontFiles {
    ":/paxlume/fonts/dm-sans-latin-400-normal.woff2",
    ":/paxlume/fonts/dm-sans-latin-500-normal.woff2",
    ":/paxlume/fonts/dm-sans-latin-600-normal.woff2",
    ":/paxlume/fonts/dm-sans-latin-700-normal.woff2",
    ":/paxlume/fonts/dm-sans-latin-ext-400-normal.woff2",
    ":/paxlume/fonts/dm-sans-latin-ext-500-normal.woff2",
    ":/paxlume/fonts/dm-sans-latin-ext-600-normal.woff2",
    ":/paxlume/fonts/dm-sans-latin-ext-700-normal.woff2",
};

// Tries each file and takes the family name from the first one that registers, so a missing weight
// costs that weight and not the whole font. The default family is used when none gives a name.
QString loadBundledFonts()
{
    QString family;
    for (const char *file : kFontFiles) {
        const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(file));
        if (id < 0) {
            qCWarning(lcShell) << "A bundled font could not be loaded:" << file;
            continue;
        }
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        if (family.isEmpty() && !families.isEmpty())
            family = families.first();
    }
    return family.isEmpty() ? QGuiApplication::font().family() : family;
}

// QColor::fromRgb ignores the alpha byte, so text colours come out opaque whatever the constant's
// top byte holds.
AppTextStyle style(qreal size, int weight, qreal spacing, std::optional<qreal> height, QRgb color)
{
    return AppTextStyle {size, weight, spacing, height, QColor::fromRgb(color)};
}

} // namespace

QVariantMap AppTextStyle::toVariantMap() const
{
    return {
        {QStringLiteral("size"), size},
        {QStringLiteral("weight"), weight},
        {QStringLiteral("letterSpacing"), letterSpacing},
        {QStringLiteral("lineHeight"), lineHeight.value_or(0)},
        {QStringLiteral("color"), color},
    };
}

AppThemeData buildAppTheme()
{
    constexpr QRgb kPrimaryText = 0xFF111111;
    constexpr QRgb kSecondaryText = 0xFF6B6864;
    // The roles the design leaves open take the Material 3 defaults.
    constexpr QRgb kDefaultText = kPrimaryText;
    // Just the text styles are filled in here; the colours come from the member defaults of
    // AppColors.
    AppThemeData theme;
    // Heights are multiples of the size: bodyMedium gives 1.45 × 14 = 20.3. Those written as a
    // quotient name the wanted height first, so 44.0 / 36 at size 36 gives 44; the .0 matters,
    // since 44 / 36 in integers is 1. Keep a bodyMedium entry, because textStyle() falls back to
    // it.
    theme.textStyles = {
        {QStringLiteral("displayLarge"), style(46, 700, -1.5, 1.0, kPrimaryText)},
        {QStringLiteral("displayMedium"), style(34, 700, -1.5, 1.05, kPrimaryText)},
        {QStringLiteral("displaySmall"), style(36, 400, 0, 44.0 / 36, kDefaultText)},
        {QStringLiteral("headlineLarge"), style(28, 700, -1.5, 1.1, kPrimaryText)},
        {QStringLiteral("headlineMedium"), style(22, 700, -1.0, 1.15, kPrimaryText)},
        {QStringLiteral("headlineSmall"), style(24, 400, 0, 32.0 / 24, kDefaultText)},
        {QStringLiteral("titleLarge"), style(18, 700, -1.0, std::nullopt, kPrimaryText)},
        {QStringLiteral("titleMedium"), style(16, 600, -1.0, std::nullopt, kPrimaryText)},
        {QStringLiteral("titleSmall"), style(14, 500, 0.1, 20.0 / 14, kDefaultText)},
        {QStringLiteral("bodyLarge"), style(16, 500, -0.8, 1.45, kPrimaryText)},
        {QStringLiteral("bodyMedium"), style(14, 500, -0.6, 1.45, kSecondaryText)},
        {QStringLiteral("bodySmall"), style(13, 600, -0.5, 1.3, kSecondaryText)},
        {QStringLiteral("labelLarge"), style(14, 700, -0.8, std::nullopt, kPrimaryText)},
        {QStringLiteral("labelMedium"), style(12, 500, 0.5, 16.0 / 12, kDefaultText)},
        {QStringLiteral("labelSmall"), style(12, 600, -0.5, std::nullopt, kPrimaryText)},
    };
    return theme;
}

QString bundledFontFamily()
{
    // The static runs the loading once, however many themes are made. The first call needs a
    // QGuiApplication, which the font database depends on.
    static const QString family = loadBundledFonts();
    return family;
}

void applyAppControlsStyle()
{
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    installControlAccessibility();
}

// Effects are decided once, here, and exposed as CONSTANT, so the graphics backend has to be
// chosen before the first AppTheme is made.
AppTheme::AppTheme(QObject *parent)
    : QObject(parent)
    , _data(buildAppTheme())
    , _fontFamily(bundledFontFamily())
    , _effectsEnabled(shaderEffectsAvailable())
{
    for (auto it = _data.textStyles.cbegin(); it != _data.textStyles.cend(); ++it)
        _textStyles.insert(it.key(), it.value().toVariantMap());
}

bool AppTheme::shaderEffectsAvailable()
{
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"))
        return false;
    // Software rendering can be selected as a scene graph backend or as a graphics API, so both
    // are checked.
    return QQuickWindow::sceneGraphBackend() != QLatin1String("software")
        && QQuickWindow::graphicsApi() != QSGRendererInterface::Software;
}

AppTheme *AppTheme::create(QQmlEngine *, QJSEngine *)
{
    // One per engine, owned by it.
    return new AppTheme();
}

void AppTheme::setTextScale(qreal scale)
{
    // Compares with a relative tolerance, so rounding noise from the bound window width does not
    // make every text binding run again.
    if (qFuzzyCompare(scale, _textScale))
        return;
    _textScale = scale;
    Q_EMIT textScaleChanged();
}

QVariantMap AppTheme::textStyle(const QString &role) const
{
    // Role names are case-sensitive: "BodyLarge" is unknown and gets bodyMedium, size 14 and
    // weight 500, instead of bodyLarge's 16.
    const auto found = _textStyles.constFind(role);
    return found != _textStyles.cend() ? found.value().toMap()
                                       : _textStyles.value(QStringLiteral("bodyMedium")).toMap();
}

} // namespace paxlume
