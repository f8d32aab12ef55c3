import QtQuick
import QtQuick.Dialogs

// The system's folder panel, as the navigator opens it: finished(the chosen folder URL), or an
// empty value when it was cancelled.
Item {
    id: picker

    property string title
    property string acceptLabel

    signal finished(var result)

    function open() {
        if (acceptLabel !== "")
            panel.acceptLabel = acceptLabel;
        panel.open();
    }

    FolderDialog {
        id: panel

        title: picker.title
        onAccepted: picker.finished(selectedFolder)
        onRejected: picker.finished("")
    }
}
