import QtQuick
import QtQuick.Dialogs

// The system's folder panel, as the navigator opens it: finished(the chosen folder URL), or an
// empty value when it was cancelled or closed any other way; failed() when it could not be
// shown.
Item {
    id: picker

    objectName: "folderPicker"

    property string title
    property string acceptLabel
    // Where the panel starts.
    property url folder

    property bool _ended: false

    signal finished(var result)
    signal failed()

    function _end(result) {
        if (_ended)
            return
        _ended = true
        finished(result)
    }

    function open() {
        if (acceptLabel !== "")
            panel.acceptLabel = acceptLabel
        panel.open()
        if (!panel.visible && !_ended) {
            _ended = true
            failed()
        }
    }

    FolderDialog {
        id: panel

        objectName: "folderPanel"
        title: picker.title
        currentFolder: picker.folder
        onAccepted: picker._end(selectedFolder)
        onRejected: picker._end("")
        // As in AppFilePicker: closed without an answer ends the pick as cancelled.
        onVisibleChanged: {
            if (!visible)
                Qt.callLater(picker._end, "")
        }
    }
}
