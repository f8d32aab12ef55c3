# The account link page: the account state and its notifier, the page's controller, the QR code
# item (libqrencode) and the page.
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
target_link_libraries(paxlume_ui PRIVATE PkgConfig::QRENCODE)
paxlume_add_screen(auth
    SOURCES
        presentation/account_state.h
        presentation/account_state.cpp
        presentation/account_notifier.h
        presentation/account_notifier.cpp
        presentation/auth_texts.h
        presentation/auth_texts.def
        presentation/auth_page_controller.h
        presentation/auth_page_controller.cpp
        presentation/qr_code_item.h
        presentation/qr_code_item.cpp
    QML_FILES
        presentation/AuthPage.qml
        presentation/AccountLinkPanel.qml)
