import QtQuick
import QtQuick.Layouts
import Paxlume.Ui

// Renames this device: a field filled with the current name, focused at once. "Save device
// name" (or Enter) is enabled only while the trimmed name is not empty and differs from the
// name the sheet opened with; it saves the name as typed and closes once the engine has it.
// "Cancel", Escape, a click above the sheet or a drag down close it without saving.
AppBottomSheet {
    id: sheet

    property string openedWith
    property SettingsPageController controller

    readonly property var texts: AppStrings.settings
    readonly property bool nameValid: controller !== null
        && controller.isValidDeviceName(field.text, openedWith)

    function save() {
        if (!nameValid || !controller || controller.savingDeviceName)
            return;
        controller.saveDeviceName(field.text);
    }

    objectName: "renameSheet"
    fullHeight: true

    onOpened: field.forceActiveFocus()

    Connections {
        target: sheet.controller

        function onDeviceNameSaved() {
            sheet.finish(true);
        }
    }

    ColumnLayout {
        width: parent ? parent.width : 0
        spacing: 12

        AppText {
            Layout.fillWidth: true
            role: "headlineMedium"
            text: sheet.texts.renameTitle
            wrapMode: Text.Wrap
        }

        AppText {
            Layout.fillWidth: true
            role: "bodyMedium"
            text: sheet.texts.renameText
            wrapMode: Text.Wrap
        }

        AppTextField {
            id: field

            objectName: "deviceNameField"
            Layout.topMargin: 8
            Layout.fillWidth: true
            text: sheet.openedWith
            placeholderText: sheet.texts.renameHint
            Accessible.name: sheet.texts.renameHint
            focus: true
            onAccepted: sheet.save()
        }

        AppText {
            Layout.fillWidth: true
            role: "bodySmall"
            text: sheet.texts.renameNote
            wrapMode: Text.Wrap
        }

        AppFilledButton {
            objectName: "saveDeviceNameButton"
            Layout.topMargin: 8
            Layout.fillWidth: true
            text: sheet.texts.saveDeviceName
            enabled: sheet.nameValid && !(sheet.controller && sheet.controller.savingDeviceName)
            onClicked: sheet.save()
        }

        AppOutlinedButton {
            objectName: "cancelRenameButton"
            Layout.fillWidth: true
            text: AppStrings.common.cancel
            onClicked: sheet.close()
        }
    }
}
