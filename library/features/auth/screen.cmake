# The account link page: the account state and its notifier, the page's controller, the QR code
# item (libqrencode) and the page.
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
target_link_libraries(paxlume_ui PRIVATE PkgConfig::QRENCODE)
target_sources(paxlume_ui PRIVATE
    features/auth/presentation/account_state.h
    features/auth/presentation/account_state.cpp
    features/auth/presentation/account_notifier.h
    features/auth/presentation/account_notifier.cpp
    features/auth/presentation/auth_texts.h
    features/auth/presentation/auth_texts.cpp
    features/auth/presentation/auth_page_controller.h
    features/auth/presentation/auth_page_controller.cpp
    features/auth/presentation/qr_code_item.h
    features/auth/presentation/qr_code_item.cpp
)
qt_target_qml_sources(paxlume_ui QML_FILES
    features/auth/presentation/AuthPage.qml
    features/auth/presentation/AccountLinkPanel.qml
)
# The generated QML type registrations include registered headers by bare file name.
target_include_directories(paxlume_ui PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/features/auth/presentation)
