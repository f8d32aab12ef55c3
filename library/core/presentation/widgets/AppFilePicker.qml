import QtQuick
import QtQuick.Dialogs

// The system's file panel, as the navigator opens it: finished(the chosen file URLs), or an
// empty list when it was cancelled or closed any other way; failed() when it could not be shown.
Item {
    id: picker

    objectName: "filePicker"

    property string title
    property bool multiple: true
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
        panel.open()
        if (!panel.visible && !_ended) {
            _ended = true
            failed()
        }
    }

    FileDialog {
        id: panel

        objectName: "filePanel"
        title: picker.title
        currentFolder: picker.folder
        fileMode: picker.multiple ? FileDialog.OpenFiles : FileDialog.OpenFile
        onAccepted: picker._end(selectedFiles)
        onRejected: picker._end([])
        // Closing comes before accepted or rejected; a panel that closes without either (a
        // click outside it) ends the pick as cancelled once they had their turn.
        onVisibleChanged: {
            if (!visible)
                Qt.callLater(picker._end, [])
        }
    }
}
