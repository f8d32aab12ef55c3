# The dashboard's section state and the drop zone's handling of a drop, over fakes.
paxlume_add_test(tst_dashboard_notifier
    SOURCES features/dashboard/tst_dashboard_notifier.cpp
    LIBS paxlume_ui)
paxlume_add_test(tst_app_global_file_dropzone_controller
    SOURCES features/dashboard/tst_app_global_file_dropzone_controller.cpp
    LIBS paxlume_ui)
# The dashboard page and the drop zone in a window.
paxlume_add_page_test(tst_dashboard_page
    SOURCES features/dashboard/tst_dashboard_page.cpp)
paxlume_add_page_test(tst_app_global_file_dropzone
    SOURCES features/dashboard/tst_app_global_file_dropzone.cpp)
