#pragma once

// The account link page's texts. "%1" marks a value filled in by C++.

namespace paxlume {
namespace auth_texts {
#define PAXLUME_TEXT(name, text) inline constexpr auto k##name = text;
#include "features/auth/presentation/auth_texts.def"
#undef PAXLUME_TEXT
} // namespace auth_texts

} // namespace paxlume
