import QtQuick
import Paxlume.Ui

// The filled button: near-black (or the error colour when destructive) with a white label.
AppButtonBase {
    property bool destructive: false

    fillColor: destructive ? AppTheme.error : AppTheme.textPrimary
    labelColor: destructive ? AppTheme.onError : AppTheme.onPrimary
    leftPadding: AppTheme.filledButtonPaddingH
    rightPadding: AppTheme.filledButtonPaddingH
    topPadding: AppTheme.filledButtonPaddingV
    bottomPadding: AppTheme.filledButtonPaddingV
}
