import QtQuick
import QtQuick.Controls.Basic
import Paxlume.Ui

// The text field: filled white, 18 of inner space, radius 22, a 1-point warm outline that turns
// into a 1.4-point accent outline while focused. `label` (bodyMedium) sits inside the top of the
// field and names it for assistive technology; the hint is the placeholder (bodyMedium).
TextField {
    id: field

    property string label

    readonly property var inputStyle: AppTheme.textStyle("bodyLarge")
    readonly property var hintStyle: AppTheme.textStyle("bodyMedium")

    padding: AppTheme.fieldPadding
    topPadding: label !== "" ? AppTheme.fieldPadding + labelText.implicitHeight + 2 : AppTheme.fieldPadding
    color: inputStyle.color
    placeholderTextColor: hintStyle.color
    selectionColor: AppTheme.secondary
    selectedTextColor: AppTheme.textPrimary
    font.family: AppTheme.fontFamily
    font.pixelSize: Math.round(inputStyle.size * AppTheme.textScale)
    font.weight: inputStyle.weight
    selectByMouse: true

    Accessible.name: label !== "" ? label : placeholderText

    background: Rectangle {
        implicitWidth: 200
        radius: AppTheme.fieldRadius
        color: AppTheme.surface
        border.color: field.activeFocus ? AppTheme.primary : AppTheme.divider
        border.width: field.activeFocus ? 1.4 : 1

        AppText {
            id: labelText

            x: AppTheme.fieldPadding
            y: AppTheme.fieldPadding - 6
            visible: field.label !== ""
            role: "bodyMedium"
            text: field.label
            Accessible.ignored: true
        }
    }
}
