# The dashboard: its section state and the window-wide drop zone's logic.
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
)
target_include_directories(paxlume_ui PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/features/dashboard/presentation)
