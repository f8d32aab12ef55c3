import QtQuick
import QtQuick.Layouts
import Paxlume.Ui

// A setting that is on or off: its title and description, and a switch that shows `value`
// (the published one) and asks for the other through toggleRequested. Always enabled.
RowLayout {
    id: row

    property string title
    property string description
    property bool value: false

    signal toggleRequested(bool requested)

    spacing: 16

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 4

        AppText {
            Layout.fillWidth: true
            role: "titleMedium"
            text: row.title
            wrapMode: Text.Wrap
        }

        AppText {
            Layout.fillWidth: true
            role: "bodySmall"
            text: row.description
            wrapMode: Text.Wrap
        }
    }

    AppSwitch {
        objectName: "switch"
        Layout.alignment: Qt.AlignVCenter
        text: row.title
        value: row.value
        onToggleRequested: requested => row.toggleRequested(requested)
    }
}
