import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Paxlume.Ui

// A modal bottom sheet over the whole window with a drag handle: its content in a column with 16
// of space left, right and below. finish(value) closes it with a result; Escape, a click above it
// or dragging it down closes it without one. finished(result) follows every close.
Popup {
    id: sheet

    property var result: undefined
    // Up to the full height of the window (else at most 90 % of it).
    property bool fullHeight: false
    default property alias content: column.data
    readonly property real maximumHeight: parent ? parent.height * (fullHeight ? 1 : 0.9) : 0

    signal finished(var result)

    function finish(value) {
        result = value;
        close();
    }

    parent: T.Overlay.overlay
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: parent ? parent.width : 0
    height: Math.min(column.implicitHeight + topPadding + bottomPadding, maximumHeight)
    x: 0
    y: (parent ? parent.height - height : 0) + dragOffset
    topPadding: 36
    leftPadding: 16
    rightPadding: 16
    bottomPadding: 16

    property real dragOffset: 0

    onClosed: finished(result)
    onOpened: dragOffset = 0

    enter: Transition {
        NumberAnimation { property: "dragOffset"; from: sheet.height; to: 0; duration: 220; easing.type: Easing.OutCubic }
    }
    exit: Transition {
        NumberAnimation { property: "dragOffset"; to: sheet.height; duration: 180; easing.type: Easing.InCubic }
    }

    T.Overlay.modal: Rectangle {
        color: "#66111111"
    }

    background: Rectangle {
        color: AppTheme.surface
        radius: AppTheme.sheetRadius

        // Square lower corners.
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: parent.radius
            color: parent.color
        }

        // The drag handle.
        Rectangle {
            id: handle

            objectName: "dragHandle"
            anchors.horizontalCenter: parent.horizontalCenter
            y: 12
            width: 40
            height: 4
            radius: 2
            color: AppTheme.divider
        }

        DragHandler {
            target: null
            xAxis.enabled: false
            onTranslationChanged: sheet.dragOffset = Math.max(0, translation.y)
            onActiveChanged: {
                if (active)
                    return;
                if (sheet.dragOffset > Math.min(120, sheet.height / 3))
                    sheet.close();
                else
                    sheet.dragOffset = 0;
            }
        }
    }

    contentItem: Flickable {
        clip: true
        contentWidth: width
        contentHeight: column.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        interactive: contentHeight > height

        Column {
            id: column

            width: parent.width
            spacing: 0
        }
    }
}
