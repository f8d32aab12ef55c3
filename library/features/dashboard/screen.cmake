# The dashboard: its section state, the page with its top bar and navigation bar, and the
# window-wide drop zone.
paxlume_add_screen(dashboard
    SOURCES
        presentation/dashboard_section.h
        presentation/dashboard_state.h
        presentation/dashboard_state.cpp
        presentation/dashboard_notifier.h
        presentation/dashboard_notifier.cpp
        presentation/dashboard_texts.h
        presentation/dashboard_texts.def
        presentation/app_global_file_dropzone_controller.h
        presentation/app_global_file_dropzone_controller.cpp
        presentation/dashboard_page_controller.h
        presentation/dashboard_page_controller.cpp
    QML_FILES
        presentation/DashboardPage.qml
        presentation/DashboardTopBar.qml
        presentation/DashboardNavigation.qml
        presentation/DashboardNavigationItem.qml
        presentation/AppGlobalFileDropzone.qml)
