import QtQuick
import Paxlume.Ui

// The outlined button: white with a near-black label and a thin warm border.
AppButtonBase {
    fillColor: AppTheme.surface
    labelColor: AppTheme.textPrimary
    borderColor: AppTheme.divider
    borderWidth: 1
    leftPadding: AppTheme.outlinedButtonPaddingH
    rightPadding: AppTheme.outlinedButtonPaddingH
    topPadding: AppTheme.outlinedButtonPaddingV
    bottomPadding: AppTheme.outlinedButtonPaddingV
}
