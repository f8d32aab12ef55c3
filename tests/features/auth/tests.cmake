# The account link page: the account notifier over a fake repository; the QR code item read back
find_package(PkgConfig REQUIRED)
# by zbar.
paxlume_add_test(tst_account_notifier
    SOURCES features/auth/tst_account_notifier.cpp
    LIBS paxlume_ui)
pkg_check_modules(ZBAR REQUIRED IMPORTED_TARGET zbar)
paxlume_add_test(tst_qr_code_item
    SOURCES features/auth/tst_qr_code_item.cpp
    LIBS paxlume_ui PkgConfig::ZBAR)
paxlume_add_test(tst_auth_page_controller
    SOURCES features/auth/tst_auth_page_controller.cpp
    LIBS paxlume_ui)
paxlume_add_page_test(tst_auth_page
    SOURCES features/auth/tst_auth_page.cpp)
