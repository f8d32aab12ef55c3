import QtQuick
import QtQuick.Controls.Basic

// The account page's scrolling body: its one child (a column) gets at least the visible height,
// so short content can push items to the bottom, and it scrolls when taller. Scrolling stops hard
// at both ends.
Flickable {
    id: scroller

    default property alias content: holder.data

    contentWidth: width
    contentHeight: Math.max(holder.childrenRect.height, height)
    boundsBehavior: Flickable.StopAtBounds
    clip: true

    ScrollBar.vertical: ScrollBar { }

    Item {
        id: holder

        width: scroller.width
        height: scroller.contentHeight
    }
}
