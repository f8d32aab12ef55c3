import QtQuick
import QtQuick.Layouts
import Paxlume.Ui

// The two-button question: "Cancel" closes it with false, the confirm button with true (in the
// error colour when destructive); any other close gives no result.
AppDialog {
    id: dialog

    property string text
    property string cancelLabel: AppStrings.common.cancel
    property string confirmLabel
    property bool destructive: false

    onOpened: confirmButton.forceActiveFocus()

    AppText {
        Layout.fillWidth: true
        role: "bodyMedium"
        text: dialog.text
        wrapMode: Text.Wrap
    }

    actions: [
        AppTextButton {
            objectName: "cancelButton"
            text: dialog.cancelLabel
            onClicked: dialog.finish(false)
        },
        AppFilledButton {
            id: confirmButton

            objectName: "confirmButton"
            text: dialog.confirmLabel
            destructive: dialog.destructive
            onClicked: dialog.finish(true)
        }
    ]
}
