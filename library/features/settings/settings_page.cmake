# The settings page: its actions, its words and its QML (the settings state holder, the panel
# header and the paired-device row come with the settings screen's own list).
target_sources(paxlume_ui PRIVATE
    features/settings/presentation/settings_texts.cpp
    features/settings/presentation/settings_page_controller.cpp
)
target_include_directories(paxlume_ui PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/presentation)
