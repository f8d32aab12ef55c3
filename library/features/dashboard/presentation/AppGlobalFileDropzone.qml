import QtQuick
import QtQuick.Shapes
import Qt5Compat.GraphicalEffects
import Paxlume.Ui

// The window-wide drop target for files and folders: it wraps the window's content, shows an
// overlay while a drag is over the window, and hands a drop to its controller, which stages the
// files and offers them to a trusted device. The overlay never takes input.
Item {
    id: zone

    // The wrapped content.
    default property alias content: contentHolder.data
    // The drop's logic; made here unless given (tests give one over fakes).
    property AppGlobalFileDropzoneController controller: ownController

    // 0 while hidden, 1 while shown; drives opacity, scale and the content's blur.
    property real reveal: controller && controller.dragActive ? 1 : 0

    Behavior on reveal {
        NumberAnimation {
            duration: 200
            easing.type: zone.controller && zone.controller.dragActive ? Easing.OutQuad : Easing.InQuad
        }
    }

    AppGlobalFileDropzoneController {
        id: ownController
    }

    // An SVG path of a rounded rectangle (Qt Quick Shapes 6.4 has no rounded rectangle).
    function roundedRectPath(x, y, w, h, r) {
        const k = Math.max(0, Math.min(r, w / 2, h / 2))
        return "M" + (x + k) + " " + y
            + "H" + (x + w - k) + "A" + k + " " + k + " 0 0 1 " + (x + w) + " " + (y + k)
            + "V" + (y + h - k) + "A" + k + " " + k + " 0 0 1 " + (x + w - k) + " " + (y + h)
            + "H" + (x + k) + "A" + k + " " + k + " 0 0 1 " + x + " " + (y + h - k)
            + "V" + (y + k) + "A" + k + " " + k + " 0 0 1 " + (x + k) + " " + y + "Z"
    }

    Item {
        id: contentHolder

        anchors.fill: parent
        // Blurred behind the overlay (off the software renderer, which draws no shader effect).
        layer.enabled: AppTheme.effectsEnabled && zone.reveal > 0
        layer.effect: FastBlur {
            radius: 6 * 2 * zone.reveal
        }
    }

    // The local files among a drag's URLs (a dragged link carries a web address instead).
    function fileUrls(event) {
        if (!event.hasUrls)
            return []
        const files = []
        for (let i = 0; i < event.urls.length; ++i) {
            if (event.urls[i].toString().startsWith("file:"))
                files.push(event.urls[i])
        }
        return files
    }

    DropArea {
        id: dropArea

        objectName: "fileDropArea"
        anchors.fill: parent
        // Only file drops: dragged text and links are refused and show nothing.
        keys: ["text/uri-list"]

        onEntered: (drag) => {
            if (zone.fileUrls(drag).length === 0) {
                drag.accepted = false
                return
            }
            drag.accept(Qt.CopyAction)
            zone.controller.dragEntered()
        }
        onExited: zone.controller.dragExited()
        onDropped: (drop) => {
            const files = zone.fileUrls(drop)
            if (files.length === 0) {
                drop.accepted = false
                zone.controller.dragExited()
                return
            }
            drop.accept(Qt.CopyAction)
            zone.controller.dropped(files)
        }
    }

    Item {
        id: overlay

        objectName: "fileDropOverlay"
        anchors.fill: parent
        enabled: false
        visible: zone.reveal > 0
        opacity: zone.reveal
        scale: 1.1 - 0.1 * zone.reveal

        Rectangle {
            anchors.fill: parent
            color: "#4D1A1B4B"
        }

        // The shaded panel inside the dashed frame, 10 in from the window's edges.
        Rectangle {
            id: panel

            anchors.fill: parent
            anchors.margins: 10
            radius: 32
            gradient: Gradient {
                GradientStop { position: 0; color: "#F2F3F0EA" }
                GradientStop { position: 1; color: "#EBE9E6FB" }
            }
        }

        Shape {
            anchors.fill: panel
            antialiasing: true

            ShapePath {
                strokeColor: AppTheme.primary
                strokeWidth: 2
                fillColor: "transparent"
                strokeStyle: ShapePath.DashLine
                // Dashes of 10 with gaps of 4, in stroke widths.
                dashPattern: [5, 2]

                PathSvg {
                    path: zone.roundedRectPath(1, 1, panel.width - 2, panel.height - 2, 31)
                }
            }
        }

        Column {
            anchors.centerIn: parent
            width: Math.min(320, parent.width - 60)
            spacing: 0

            Rectangle {
                anchors.horizontalCenter: parent.horizontalCenter
                width: 72
                height: 72
                radius: 36
                color: "white"

                AppIcon {
                    anchors.centerIn: parent
                    name: "upload"
                    size: 34
                    color: AppTheme.primary
                }
            }

            Item { width: 1; height: 18 }

            AppText {
                objectName: "fileDropTitle"
                width: parent.width
                role: "headlineSmall"
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                text: AppStrings.dashboard.dropTitle
            }

            Item { width: 1; height: 8 }

            AppText {
                width: parent.width
                role: "bodyMedium"
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                text: AppStrings.dashboard.dropSubtitle
            }
        }
    }
}
