#pragma once

// The sync section's texts (sync_texts.def), for C++ code and tests; QML reads the same texts as
// AppStrings.sync.<key>. Texts with %1, %2, %3 are filled with QString::arg in one pass.

namespace paxlume::sync_texts {

#define PAXLUME_TEXT(name, text) inline constexpr auto k##name = text;
#include "features/sync/presentation/sync_texts.def"
#undef PAXLUME_TEXT

} // namespace paxlume::sync_texts
