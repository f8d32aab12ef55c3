# The history section: the display model's rules and formatters; the state holder over recording
# fakes of its repositories and the real file-ingress bridge on a scripted host; the page in a
# window.
paxlume_add_test(tst_history_timeline_item
    SOURCES features/history/tst_history_timeline_item.cpp
    LIBS paxlume_ui)
paxlume_add_test(tst_history_notifier
    SOURCES features/history/tst_history_notifier.cpp features/history/fake_history_repositories.h
    LIBS paxlume_ui paxlume_fake_host)
paxlume_add_page_test(tst_history_page
    SOURCES features/history/tst_history_page.cpp features/history/fake_history_repositories.h)
set_property(TEST tst_history_page APPEND PROPERTY ENVIRONMENT TZ=UTC)
