#pragma once

// The pairing section's texts. "%1" marks a value filled in by C++.

namespace paxlume {
namespace pairing_texts {
#define PAXLUME_TEXT(name, text) inline constexpr auto k##name = text;
#include "features/pairing/presentation/pairing_texts.def"
#undef PAXLUME_TEXT
} // namespace pairing_texts

} // namespace paxlume
