# The dashboard: its section state, the page with its top bar and navigation bar, and the
# window-wide drop zone. Also the root view's access to the screens' notifiers (AppScreens).
target_sources(paxlume_ui PRIVATE
    features/dashboard/presentation/dashboard_section.h
    features/dashboard/presentation/dashboard_state.h
    features/dashboard/presentation/dashboard_state.cpp
    features/dashboard/presentation/dashboard_notifier.h
    features/dashboard/presentation/dashboard_notifier.cpp
    features/dashboard/presentation/dashboard_texts.h
    features/dashboard/presentation/dashboard_texts.cpp
    features/dashboard/presentation/app_global_file_dropzone_controller.h
    features/dashboard/presentation/app_global_file_dropzone_controller.cpp
    features/dashboard/presentation/dashboard_page_controller.h
    features/dashboard/presentation/dashboard_page_controller.cpp
    app/app_screens.h
    app/app_screens.cpp
)
qt_target_qml_sources(paxlume_ui QML_FILES
    features/dashboard/presentation/DashboardPage.qml
    features/dashboard/presentation/DashboardHome.qml
    features/dashboard/presentation/SetupWizardHome.qml
    features/dashboard/presentation/AuthHome.qml
    features/dashboard/presentation/DashboardTopBar.qml
    features/dashboard/presentation/DashboardNavigation.qml
    features/dashboard/presentation/DashboardNavigationItem.qml
    features/dashboard/presentation/AppGlobalFileDropzone.qml
)
# The generated QML type registrations include registered headers by bare file name.
target_include_directories(paxlume_ui PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/features/dashboard/presentation)
