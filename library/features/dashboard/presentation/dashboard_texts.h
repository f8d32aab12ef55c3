#pragma once

// The texts of the dashboard (heading, chips, navigation bar) and of the window-wide drop zone.

namespace paxlume::dashboard_texts {

#define PAXLUME_TEXT(name, text) inline constexpr auto k##name = text;
#include "features/dashboard/presentation/dashboard_texts.def"
#undef PAXLUME_TEXT

// "File ready. Pair a device to send it." and its plural are the sync section's
// (sync_texts::kFileReadyPairDevice, kFilesReadyPairDevice).

} // namespace paxlume::dashboard_texts
