# The setup wizard: the onboarding state and notifier and the wizard's pages.
target_sources(paxlume_ui PRIVATE
    features/onboarding/presentation/onboarding_notifier.h
    features/onboarding/presentation/onboarding_notifier.cpp
)
# The generated QML type registrations include registered headers by bare file name.
target_include_directories(paxlume_ui PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/features/onboarding/presentation)
