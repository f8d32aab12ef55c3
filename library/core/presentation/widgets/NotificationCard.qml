import QtQuick
import QtQuick.Controls
import Paxlume.Ui

// A toast's card: the tone's icon on a tinted rounded square, its title above the message, and
// a compact close button; a diagonal gradient between the tone's two background colours with a
// faint border in its accent colour.
Item {
    id: card

    property string message
    property string toneName: "info"

    signal closeRequested

    readonly property var tones: ({
        "info": { title: "Info", glyph: "i", accent: "#2E2AE8", from: "#F6F8FF", to: "#EAF0FF", text: "#1A1B4B" },
        "success": { title: "Success", glyph: "\u2713", accent: "#1A7F4B", from: "#F4FBF7", to: "#E6F5ED", text: "#111111" },
        "warning": { title: "Warning", glyph: "!", accent: "#C98212", from: "#FFFAF1", to: "#FFEED1", text: "#111111" },
        "error": { title: "Error", glyph: "!", accent: "#B33A24", from: "#FFF5F3", to: "#FFE7E2", text: "#111111" }
    })
    readonly property var tone: tones[toneName] !== undefined ? tones[toneName] : tones["info"]
    readonly property real radius: 14

    implicitHeight: Math.max(row.implicitHeight + 24, 56)
    onToneChanged: background.requestPaint()

    // The diagonal gradient and the faint accent border.
    Canvas {
        id: background

        anchors.fill: parent
        onWidthChanged: requestPaint()
        onHeightChanged: requestPaint()
        onPaint: {
            const ctx = getContext("2d");
            ctx.reset();
            const fill = ctx.createLinearGradient(0, 0, width, height);
            fill.addColorStop(0, card.tone.from);
            fill.addColorStop(1, card.tone.to);
            ctx.beginPath();
            ctx.roundedRect(0.5, 0.5, width - 1, height - 1, card.radius, card.radius);
            ctx.fillStyle = fill;
            ctx.fill();
            const accent = Qt.color(card.tone.accent);
            ctx.strokeStyle = Qt.rgba(accent.r, accent.g, accent.b, 0.18);
            ctx.lineWidth = 1;
            ctx.stroke();
        }
    }

    Row {
        id: row

        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 12
        anchors.rightMargin: 8
        spacing: 12

        // The tone's icon: an outlined circle (a triangle's stand-in for warnings) with its mark.
        Rectangle {
            id: iconBox

            width: 32
            height: 32
            radius: 9
            color: Qt.rgba(Qt.color(card.tone.accent).r, Qt.color(card.tone.accent).g, Qt.color(card.tone.accent).b, 0.12)

            Rectangle {
                anchors.centerIn: parent
                width: 20
                height: 20
                radius: card.toneName === "warning" ? 3 : 10
                rotation: card.toneName === "warning" ? 45 : 0
                color: "transparent"
                border.width: 2
                border.color: card.tone.accent
            }
            Text {
                anchors.centerIn: parent
                text: card.tone.glyph
                textFormat: Text.PlainText
                font.family: AppTheme.fontFamily
                color: card.tone.accent
                font.bold: true
                font.pixelSize: 12
            }
        }

        Column {
            width: row.width - iconBox.width - closeButton.width - row.spacing * 2
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2

            Text {
                width: parent.width
                text: card.tone.title
                textFormat: Text.PlainText
                font.family: AppTheme.fontFamily
                color: card.tone.accent
                font.bold: true
                font.pixelSize: 14
            }
            Text {
                objectName: "toastMessage"
                width: parent.width
                text: card.message
                // Outside words (peer and file names, errors): never markup.
                textFormat: Text.PlainText
                font.family: AppTheme.fontFamily
                wrapMode: Text.Wrap
                color: card.tone.text
                font.pixelSize: 13
            }
        }

        ToolButton {
            id: closeButton

            objectName: "dismissToast"
            anchors.verticalCenter: parent.verticalCenter
            width: 28
            height: 28
            padding: 0
            text: "\u2715"
            font.pixelSize: 12
            ToolTip.visible: hovered
            ToolTip.text: "Dismiss notification"
            Accessible.name: "Dismiss notification"
            onClicked: card.closeRequested()
        }
    }
}
