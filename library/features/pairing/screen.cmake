# The pairing section: its state, notifier, labels and countdown, the page's controller and the
# page with its rows and cards.
target_sources(paxlume_ui PRIVATE
    features/pairing/presentation/pairing_state.h
    features/pairing/presentation/pairing_state.cpp
    features/pairing/presentation/pairing_formatters.h
    features/pairing/presentation/pairing_formatters.cpp
    features/pairing/presentation/pairing_texts.h
    features/pairing/presentation/pairing_texts.cpp
    features/pairing/presentation/pairing_labels.h
    features/pairing/presentation/pairing_labels.cpp
    features/pairing/presentation/pairing_notifier.h
    features/pairing/presentation/pairing_notifier.cpp
    features/pairing/presentation/last_error_toasts.h
    features/pairing/presentation/pairing_page_controller.h
    features/pairing/presentation/pairing_page_controller.cpp
)
qt_target_qml_sources(paxlume_ui QML_FILES
    features/pairing/presentation/PairingPage.qml
    features/pairing/presentation/PairingPeerRow.qml
    features/pairing/presentation/PairingIncomingSessionRow.qml
    features/pairing/presentation/PairingOutgoingPanel.qml
    features/pairing/presentation/PairingOutgoingSessionCard.qml
)
# The generated QML type registrations include registered headers by bare file name.
target_include_directories(paxlume_ui PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/features/pairing/presentation)
