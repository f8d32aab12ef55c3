# The pairing section: its state, labels, countdown and notifier over a fake repository and a
# manual scheduler.
paxlume_add_test(tst_pairing_notifier
    SOURCES features/pairing/tst_pairing_notifier.cpp
    LIBS paxlume_ui)
paxlume_add_page_test(tst_pairing_page
    SOURCES features/pairing/tst_pairing_page.cpp)
