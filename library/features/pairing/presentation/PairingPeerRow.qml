import QtQuick
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects
import Paxlume.Ui

// One nearby device that can be paired: its icon, name, "<platform> · <host>:<port>" and, at the
// right end, an incoming-request chip, an awaiting-approval chip or the "Pair device" button.
// `peer` is a row of PairingNotifier.peers. The row enters once, when it is made: over 300 ms,
// linear, it fades in, unfolds from its top edge, slides up from one row-height below, grows from
// 0.8 to 1 and sharpens from a blur of 10. A row keeps its delegate across updates, so the
// entrance does not run again when the state is published anew.
Item {
    id: row

    property var peer: ({})
    // How often the entrance ran (once per row).
    property int entrancesRun: 0
    property real progress: 1

    signal pairRequested(string deviceId)

    implicitHeight: content.implicitHeight * progress
    clip: progress < 1

    Item {
        id: body

        width: row.width
        height: content.implicitHeight
        opacity: row.progress
        transform: [
            Translate { y: (1 - row.progress) * content.implicitHeight },
            Scale {
                origin.x: body.width / 2
                origin.y: body.height / 2
                xScale: 0.8 + 0.2 * row.progress
                yScale: 0.8 + 0.2 * row.progress
            }
        ]
        layer.enabled: AppTheme.effectsEnabled && row.progress < 1
        layer.effect: FastBlur { radius: 10 * (1 - row.progress) }

        RowLayout {
            id: content

            width: parent.width
            spacing: 12

            Rectangle {
                Layout.preferredWidth: 42
                Layout.preferredHeight: 42
                radius: 14
                color: AppTheme.background

                AppIcon {
                    objectName: "peerIcon"
                    anchors.centerIn: parent
                    name: row.peer.isDesktop ? "laptop" : "phone"
                    size: 20
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2

                AppText {
                    objectName: "peerName"
                    Layout.fillWidth: true
                    role: "titleMedium"
                    text: row.peer.displayName !== undefined ? row.peer.displayName : ""
                    elide: Text.ElideRight
                }

                AppText {
                    Layout.fillWidth: true
                    role: "bodySmall"
                    text: row.peer.details !== undefined ? row.peer.details : ""
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
            }

            AppChip {
                objectName: "peerChip"
                visible: row.peer.action === "incoming" || row.peer.action === "outgoing"
                label: row.peer.actionText !== undefined ? row.peer.actionText : ""
                iconName: row.peer.action === "incoming" ? "inbox" : ""
            }

            AppFilledButton {
                objectName: "pairButton"
                visible: row.peer.action === "pair"
                enabled: row.peer.actionEnabled === true
                text: row.peer.actionText !== undefined ? row.peer.actionText : ""
                onClicked: row.pairRequested(row.peer.key)
            }
        }
    }

    NumberAnimation {
        id: entrance

        target: row
        property: "progress"
        from: 0
        to: 1
        duration: 300
        easing.type: Easing.Linear
    }

    Component.onCompleted: {
        row.entrancesRun += 1
        entrance.start()
    }
}
