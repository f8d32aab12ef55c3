import QtQuick
import Paxlume.Ui

// A card's button: an 18-point mark and the label, centred, filled or outlined. Without an
// action (`run`, a function) it is disabled.
AppButtonBase {
    id: button

    property bool filled: false
    property string mark
    property var run: null

    enabled: typeof run === "function"
    fillColor: filled ? AppTheme.textPrimary : AppTheme.surface
    labelColor: filled ? AppTheme.onPrimary : AppTheme.textPrimary
    borderColor: filled ? "transparent" : AppTheme.divider
    borderWidth: filled ? 0 : 1
    leftPadding: filled ? AppTheme.filledButtonPaddingH : AppTheme.outlinedButtonPaddingH
    rightPadding: leftPadding
    topPadding: filled ? AppTheme.filledButtonPaddingV : AppTheme.outlinedButtonPaddingV
    bottomPadding: topPadding

    onClicked: {
        if (typeof run === "function")
            run();
    }

    // The label's width follows the button, not the row around it: the row centres what it holds
    // and takes its width from it, so nothing depends on itself.
    contentItem: Item {
        id: content

        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight
        opacity: button.enabled ? 1 : 0.38

        Row {
            id: row

            anchors.centerIn: parent
            spacing: 8

            HistoryIcon {
                anchors.verticalCenter: parent.verticalCenter
                visible: button.mark !== ""
                name: button.mark
                size: 18
                color: button.labelColor
            }

            AppText {
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(implicitWidth,
                    content.width - (button.mark !== "" ? 18 + row.spacing : 0))
                role: "labelLarge"
                text: button.text
                color: button.labelColor
                elide: Text.ElideRight
                Accessible.ignored: true
            }
        }
    }
}
