#pragma once

// The words of the settings section (settings_texts.def). C++ code and tests use the constants;
// QML reads the same words through AppStrings.settings.

namespace paxlume::settings_texts {

#define PAXLUME_TEXT(name, text) inline constexpr auto k##name = text;
#include "features/settings/presentation/settings_texts.def"
#undef PAXLUME_TEXT

} // namespace paxlume::settings_texts
