import QtQuick
import Paxlume.Ui

// The target picker: the header, then one row per paired device, fixed while the sheet is open.
// Choosing a reachable row closes the sheet with its device id (once); Escape, a click outside
// or dragging down close it with nothing.
AppBottomSheet {
    id: sheet

    property string title
    property string subtitle
    // {deviceId, displayName, platform, reachable}, connected devices first.
    property var rows: []
    property bool chosen: false

    function choose(deviceId) {
        if (chosen)
            return;
        chosen = true;
        finish(deviceId);
    }

    AppText {
        objectName: "pickerTitle"
        width: parent ? parent.width : 0
        role: "titleLarge"
        text: sheet.title
        wrapMode: Text.Wrap
    }
    Item { width: 1; height: 6 }
    AppText {
        objectName: "pickerSubtitle"
        width: parent ? parent.width : 0
        role: "bodyMedium"
        text: sheet.subtitle
        wrapMode: Text.Wrap
    }
    Item { width: 1; height: 16 }
    Repeater {
        model: sheet.rows

        SyncTargetRow {
            required property var modelData

            objectName: "targetRow"
            width: parent ? parent.width : 0
            displayName: modelData.displayName
            platform: modelData.platform
            reachable: modelData.reachable
            onClicked: sheet.choose(modelData.deviceId)
        }
    }
}
