# The setup wizard: the onboarding state and notifier and the wizard's two pages.
paxlume_add_screen(onboarding
    SOURCES
        presentation/onboarding_notifier.h
        presentation/onboarding_notifier.cpp
        presentation/onboarding_texts.h
        presentation/onboarding_texts.def
    QML_FILES
        presentation/SetupWizardPage.qml
        presentation/OnboardingSetupPanel.qml
        presentation/OnboardingTourPanel.qml)
