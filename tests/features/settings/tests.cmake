# The settings page: its actions over fakes, and the page in a window over fixture snapshots.
paxlume_add_test(tst_settings_page_actions
    SOURCES features/settings/tst_settings_page_actions.cpp
    LIBS paxlume_ui)
paxlume_add_page_test(tst_settings_page
    SOURCES features/settings/tst_settings_page.cpp)
