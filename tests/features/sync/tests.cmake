# The sync section: its state, notifier, target picker and page controller over fakes.
paxlume_add_test(tst_sync_presentation
    SOURCES features/sync/tst_sync_presentation.cpp
    LIBS paxlume_ui)
paxlume_add_page_test(tst_sync_page
    SOURCES features/sync/tst_sync_page.cpp)
