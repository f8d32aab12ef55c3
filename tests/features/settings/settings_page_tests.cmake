# The settings page: its actions over fakes.
paxlume_add_test(tst_settings_page_actions
    SOURCES features/settings/tst_settings_page_actions.cpp
    LIBS paxlume_ui)
target_include_directories(tst_settings_page_actions PRIVATE
    ${PROJECT_SOURCE_DIR}/library/features/settings/presentation)
