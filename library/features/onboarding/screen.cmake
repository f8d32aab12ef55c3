# The setup wizard: the onboarding state and notifier and the wizard's two pages.
target_sources(paxlume_ui PRIVATE
    features/onboarding/presentation/onboarding_notifier.h
    features/onboarding/presentation/onboarding_notifier.cpp
    features/onboarding/presentation/onboarding_texts.h
    features/onboarding/presentation/onboarding_texts.cpp
)
qt_target_qml_sources(paxlume_ui QML_FILES
    features/onboarding/presentation/SetupWizardPage.qml
    features/onboarding/presentation/OnboardingSetupPanel.qml
    features/onboarding/presentation/OnboardingTourPanel.qml
)
# The generated QML type registrations include registered headers by bare file name.
target_include_directories(paxlume_ui PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/features/onboarding/presentation)
