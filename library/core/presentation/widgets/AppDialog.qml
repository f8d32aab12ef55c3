import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Layouts
import Paxlume.Ui

// A modal dialog: white, radius 30, the title in headlineMedium, the content (bodyMedium
// texts) and a row of actions at the bottom right. finish(value) closes it with a result;
// Escape or a click outside closes it without one. finished(result) follows every close.
Popup {
    id: dialog

    property string title
    property var result: undefined
    default property alias content: body.data
    property alias actions: actionRow.data

    signal finished(var result)

    function finish(value) {
        result = value;
        close();
    }

    parent: T.Overlay.overlay
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: Math.min(parent ? parent.width - 48 : 360, 400)
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? (parent.height - height) / 2 : 0
    padding: 24

    onClosed: finished(result)

    T.Overlay.modal: Rectangle {
        color: "#66111111"
    }

    background: Rectangle {
        radius: AppTheme.dialogRadius
        color: AppTheme.surface
    }

    contentItem: ColumnLayout {
        spacing: 16

        AppText {
            Layout.fillWidth: true
            visible: dialog.title !== ""
            role: "headlineMedium"
            text: dialog.title
            wrapMode: Text.Wrap
        }

        ColumnLayout {
            id: body

            Layout.fillWidth: true
            spacing: 8
        }

        RowLayout {
            id: actionRow

            Layout.alignment: Qt.AlignRight
            spacing: 8
        }
    }
}
