# The history section: the display model's rules and formatters.
paxlume_add_test(tst_history_timeline_item
    SOURCES features/history/tst_history_timeline_item.cpp
    LIBS paxlume_ui)
