import QtQuick
import QtQuick.Dialogs

// The system's file panel, as the navigator opens it: finished(the chosen file URLs), or an
// empty list when it was cancelled.
Item {
    id: picker

    property string title
    property bool multiple: true

    signal finished(var result)

    function open() {
        panel.open();
    }

    FileDialog {
        id: panel

        title: picker.title
        fileMode: picker.multiple ? FileDialog.OpenFiles : FileDialog.OpenFile
        onAccepted: picker.finished(selectedFiles)
        onRejected: picker.finished([])
    }
}
