import QtQuick
import Paxlume.Ui

// The text button: only its label (near-black, or the error colour when destructive).
AppButtonBase {
    property bool destructive: false

    labelColor: destructive ? AppTheme.error : AppTheme.textPrimary
    leftPadding: 12
    rightPadding: 12
    topPadding: 10
    bottomPadding: 10
}
