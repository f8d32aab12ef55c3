import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Paxlume.Ui

// A vertical scroll view whose content column is at least as tall as the visible area (short
// content fills the page and can centre items or push them to the bottom with a
// Layout.fillHeight spacer) and scrolls when it is taller. Scrolling stops hard at both ends:
// no overscroll, no bounce.
Flickable {
    id: scroller

    default property alias content: column.data
    property alias spacing: column.spacing

    contentWidth: width
    contentHeight: column.height
    flickableDirection: Flickable.VerticalFlick
    boundsBehavior: Flickable.StopAtBounds
    boundsMovement: Flickable.StopAtBounds
    clip: true

    ScrollBar.vertical: ScrollBar {
        policy: scroller.contentHeight > scroller.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff
    }

    ColumnLayout {
        id: column

        width: scroller.width
        height: Math.max(scroller.height, implicitHeight)
        spacing: 0
    }
}
