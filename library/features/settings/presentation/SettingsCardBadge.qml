import QtQuick
import Paxlume.Ui

// A pill with a small icon and a label: the link state on the account card.
AppChip {
    backgroundColor: AppTheme.surface
    foregroundColor: AppTheme.textPrimary
}
