#pragma once

// The four sections of the dashboard, in the order of the navigation bar's items: the item at
// index i shows the section at position i.

#include "core/domain/json/json_codec.h"

#include <array>
#include <optional>
#include <string_view>

namespace paxlume {

enum class DashboardSection { sync, history, pairing, settings };

template <>
struct EnumNames<DashboardSection> {
    static constexpr const char *kTypeName = "DashboardSection";
    static constexpr std::array<std::string_view, 4> kValues {
        "sync", "history", "pairing", "settings"};
};

inline constexpr int kDashboardSectionCount = int(EnumNames<DashboardSection>::kValues.size());

// The section at a navigation index; none outside 0..3.
constexpr std::optional<DashboardSection> dashboardSectionAt(int index)
{
    if (index < 0 || index >= kDashboardSectionCount)
        return std::nullopt;
    return static_cast<DashboardSection>(index);
}

constexpr int dashboardSectionIndex(DashboardSection section)
{
    return static_cast<int>(section);
}

// "DashboardSection.sync".
inline QString dashboardSectionText(DashboardSection section)
{
    return enumDebugText(section);
}

} // namespace paxlume
