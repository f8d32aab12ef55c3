// The "Send with Paxlume" panel's content. `panel` is its FinderSharePopoverController: the texts,
// the targets and the phase of the opening and closing animation come from it, and the buttons
// call it. Names and platforms are shown as plain text.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Item {
    id: root

    readonly property color primaryText: "#ffffff"
    readonly property color secondaryText: "#98989d"
    readonly property color connectedTone: "#30d158"
    readonly property color nearbyTone: "#0a84ff"
    readonly property int inset: 18

    width: 380
    implicitHeight: content.implicitHeight + 2 * inset
    height: implicitHeight

    function toneColor(tone) {
        if (tone === "connected")
            return connectedTone
        if (tone === "nearby")
            return nearbyTone
        return secondaryText
    }

    Item {
        id: stage
        anchors.fill: parent
        opacity: panel.shown ? 1 : 0
        transform: Scale {
            origin.x: panel.scaleOrigin.x
            origin.y: panel.scaleOrigin.y
            xScale: panel.shown ? 1 : panel.hiddenScale
            yScale: xScale
            Behavior on xScale {
                NumberAnimation {
                    duration: panel.animationMs
                    easing.type: Easing.Bezier
                    easing.bezierCurve: panel.shown ? [0, 0, 0.58, 1, 1, 1] : [0.42, 0, 1, 1, 1, 1]
                }
            }
        }
        Behavior on opacity {
            NumberAnimation {
                duration: panel.animationMs
                easing.type: Easing.Bezier
                easing.bezierCurve: panel.shown ? [0, 0, 0.58, 1, 1, 1] : [0.42, 0, 1, 1, 1, 1]
            }
        }

        Rectangle {
            anchors.fill: parent
            radius: 12
            color: "#ee1f1f21"
            border.color: "#33ffffff"
            border.width: 1
        }

        ColumnLayout {
            id: content
            x: root.inset
            y: root.inset
            width: root.width - 2 * root.inset
            spacing: 12

            RowLayout {
                Layout.fillWidth: true
                Text {
                    text: "Send with Paxlume"
                    color: root.primaryText
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                }
                Item {
                    Layout.fillWidth: true
                }
                Button {
                    id: openApp
                    objectName: "openApp"
                    text: "Open Paxlume"
                    leftPadding: 10
                    rightPadding: 10
                    topPadding: 6
                    bottomPadding: 6
                    onClicked: panel.handleOpenApp()
                    // Drawn here: a style's flat button takes the window's text colour, dark on
                    // this dark panel.
                    contentItem: Text {
                        text: openApp.text
                        color: root.nearbyTone
                        font.pixelSize: 13
                        font.weight: Font.DemiBold
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                    background: Rectangle {
                        radius: 8
                        color: openApp.down ? "#44ffffff" : (openApp.hovered ? "#33ffffff" : "#22ffffff")
                    }
                }
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                Image {
                    objectName: "preview"
                    source: panel.previewSource
                    sourceSize: Qt.size(52, 52)
                    Layout.preferredWidth: 52
                    Layout.preferredHeight: 52
                    visible: status === Image.Ready
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Text {
                        objectName: "summaryTitle"
                        Layout.fillWidth: true
                        text: panel.title
                        textFormat: Text.PlainText
                        wrapMode: Text.WrapAnywhere
                        color: root.primaryText
                        font.pixelSize: 13
                        font.weight: Font.DemiBold
                    }
                    Text {
                        objectName: "summarySubtitle"
                        Layout.fillWidth: true
                        text: panel.subtitle
                        textFormat: Text.PlainText
                        wrapMode: Text.WrapAnywhere
                        color: root.secondaryText
                        font.pixelSize: 12
                    }
                }
            }

            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 1
                color: "#33ffffff"
            }

            RowLayout {
                objectName: "loading"
                visible: panel.isLoadingTargets
                spacing: 8
                BusyIndicator {
                    running: parent.visible
                    Layout.preferredWidth: 16
                    Layout.preferredHeight: 16
                }
                Text {
                    text: "Loading nearby devices..."
                    color: root.secondaryText
                    font.pixelSize: 12
                }
            }

            Text {
                objectName: "emptyState"
                visible: !panel.isLoadingTargets && panel.targets.length === 0
                Layout.fillWidth: true
                text: "No trusted devices are ready right now. Open Paxlume to pair a device or bring one back online."
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                color: root.secondaryText
                font.pixelSize: 12
            }

            ColumnLayout {
                visible: !panel.isLoadingTargets && panel.targets.length > 0
                spacing: 8
                Repeater {
                    model: panel.isLoadingTargets ? [] : panel.targets
                    delegate: Button {
                        id: targetButton
                        required property var modelData
                        objectName: "target:" + modelData.deviceId
                        Layout.preferredWidth: 340
                        Layout.preferredHeight: 64
                        enabled: modelData.enabled
                        // The status is drawn after two spaces; read out, it follows a comma.
                        Accessible.name: modelData.displayName + ", " + modelData.status.trim()
                        leftPadding: 14
                        rightPadding: 14
                        onClicked: panel.handleTargetSelection(modelData.deviceId)
                        background: Rectangle {
                            radius: 10
                            color: targetButton.down ? "#44ffffff" : (targetButton.hovered && targetButton.enabled ? "#33ffffff" : "#22ffffff")
                        }
                        contentItem: RowLayout {
                            spacing: 10
                            Image {
                                source: targetButton.modelData.icon
                                sourceSize: Qt.size(18, 18)
                                Layout.preferredWidth: 18
                                Layout.preferredHeight: 18
                                visible: status === Image.Ready
                                opacity: targetButton.enabled ? 1 : 0.6
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 2
                                // A long name gives way (elided), never the status beside it.
                                // The layout gives whole pixels: a name gets its width rounded
                                // up, or one that just fits would lose its last letters.
                                RowLayout {
                                    Layout.fillWidth: true
                                    spacing: 0
                                    Text {
                                        objectName: "targetName"
                                        Layout.fillWidth: true
                                        Layout.maximumWidth: Math.ceil(implicitWidth)
                                        text: targetButton.modelData.displayName
                                        textFormat: Text.PlainText
                                        elide: Text.ElideRight
                                        color: targetButton.enabled ? root.primaryText : root.secondaryText
                                        font.pixelSize: 13
                                        font.weight: Font.DemiBold
                                    }
                                    Text {
                                        objectName: "targetStatus"
                                        Layout.preferredWidth: implicitWidth
                                        text: targetButton.modelData.status
                                        textFormat: Text.PlainText
                                        color: root.toneColor(targetButton.modelData.tone)
                                        font.pixelSize: 13
                                    }
                                }
                                Text {
                                    objectName: "targetPlatform"
                                    Layout.fillWidth: true
                                    text: targetButton.modelData.platform
                                    textFormat: Text.PlainText
                                    elide: Text.ElideRight
                                    color: root.secondaryText
                                    font.pixelSize: 12
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
