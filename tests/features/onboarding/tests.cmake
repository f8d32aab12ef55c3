# The setup wizard: the onboarding notifier over a fake repository.
paxlume_add_test(tst_onboarding_notifier
    SOURCES features/onboarding/tst_onboarding_notifier.cpp
    LIBS paxlume_ui)
paxlume_add_page_test(tst_setup_wizard_page
    SOURCES features/onboarding/tst_setup_wizard_page.cpp)
