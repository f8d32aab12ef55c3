# The pairing section: its state, notifier, labels and countdown, the page's controller and the
# page with its rows and cards.
paxlume_add_screen(pairing
    SOURCES
        presentation/pairing_state.h
        presentation/pairing_state.cpp
        presentation/pairing_formatters.h
        presentation/pairing_formatters.cpp
        presentation/pairing_texts.h
        presentation/pairing_texts.def
        presentation/pairing_labels.h
        presentation/pairing_labels.cpp
        presentation/pairing_notifier.h
        presentation/pairing_notifier.cpp
        presentation/pairing_page_controller.h
        presentation/pairing_page_controller.cpp
    QML_FILES
        presentation/PairingPage.qml
        presentation/PairingPeerRow.qml
        presentation/PairingIncomingSessionRow.qml
        presentation/PairingOutgoingPanel.qml
        presentation/PairingOutgoingSessionCard.qml)
