# The setup wizard: the onboarding notifier over a fake repository.
paxlume_add_test(tst_onboarding_notifier
    SOURCES features/onboarding/tst_onboarding_notifier.cpp
    LIBS paxlume_ui)
