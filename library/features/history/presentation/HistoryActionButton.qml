import QtQuick
import Paxlume.Ui

// A card's button: an 18-point mark (`iconName`) and the label, centred, filled or outlined.
// Without an action (`run`, a function) it is disabled.
AppButtonBase {
    id: button

    property bool filled: false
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
}
