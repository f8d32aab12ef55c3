/*
 * Builds one map per section when the singleton is constructed, by including each section's .def
 * file inside a braced list where PAXLUME_TEXT turns its rows into name and text pairs. The
 * getters then hand out these finished maps.
 */
#include "core/presentation/strings/app_strings.h"

#include <initializer_list>

namespace paxlume {

namespace {

struct TextRow {
    const char *name;
    const char *text;
};

// A section as QML reads it: each text under its name with the first letter in lower case.
QVariantMap section(std::initializer_list<TextRow> rows)
{
    QVariantMap texts;
    for (const TextRow &row : rows) {
        QString key = QString::fromLatin1(row.name);
        key[0] = key[0].toLower();
        // A name that appears twice in a section keeps its last text.
        texts.insert(key, QString::fromUtf8(row.text));
    }
    return texts;
}

} // namespace

// The trailing comma separates the rows, so a .def file needs no punctuation between them.
#define PAXLUME_TEXT(name, text) {#name, text},

AppStrings::AppStrings(QObject *parent)
    : QObject(parent)
    , _common(section({
#include "core/presentation/strings/common_texts.def"
      }))
    , _sync(section({
#include "features/sync/presentation/sync_texts.def"
      }))
    , _history(section({
#include "features/history/presentation/history_texts.def"
      }))
    , _pairing(section({
#include "features/pairing/presentation/pairing_texts.def"
      }))
    , _onboarding(section({
#include "features/onboarding/presentation/onboarding_texts.def"
      }))
    , _auth(section({
#include "features/auth/presentation/auth_texts.def"
      }))
    , _settings(section({
#include "features/settings/presentation/settings_texts.def"
      }))
    , _dashboard(section({
#include "features/dashboard/presentation/dashboard_texts.def"
      }))
{
}

#undef PAXLUME_TEXT

AppStrings *AppStrings::create(QQmlEngine *, QJSEngine *)
{
    // Made without a parent: the QML engine takes ownership of what create() returns.
    return new AppStrings();
}

} // namespace paxlume
