import QtQuick
import Paxlume.Ui

// Text in one of the theme's roles. Always plain text: names from peers and files never turn
// into markup (an <img> in rich text would even be fetched).
Text {
    id: label

    // A role of the theme: displayLarge … labelSmall.
    property string role: "bodyMedium"
    readonly property var textStyle: AppTheme.textStyle(role)

    textFormat: Text.PlainText
    color: textStyle.color
    font.family: AppTheme.fontFamily
    font.pixelSize: Math.round(textStyle.size * AppTheme.textScale)
    font.weight: textStyle.weight
    font.letterSpacing: textStyle.letterSpacing
    lineHeightMode: textStyle.lineHeight > 0 ? Text.FixedHeight : Text.ProportionalHeight
    lineHeight: textStyle.lineHeight > 0 ? textStyle.lineHeight * font.pixelSize : 1.0

    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
