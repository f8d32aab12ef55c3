#pragma once

// The setup wizard's texts.

namespace paxlume {
namespace onboarding_texts {
#define PAXLUME_TEXT(name, text) inline constexpr auto k##name = text;
#include "features/onboarding/presentation/onboarding_texts.def"
#undef PAXLUME_TEXT
} // namespace onboarding_texts

} // namespace paxlume
