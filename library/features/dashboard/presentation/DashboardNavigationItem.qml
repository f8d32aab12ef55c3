import QtQuick
import QtQuick.Controls.Basic
import Paxlume.Ui

// One item of the navigation bar: the icon (20) over the label (bodySmall at 700), 6 apart;
// when selected, on the accent gradient in white. A press shows a ripple from the pointer.
AbstractButton {
    id: item

    property string label
    property string iconName
    property bool selected: false
    property int animationMs: 220

    property color contentColor: selected ? "white" : AppTheme.textSecondary

    implicitHeight: content.implicitHeight + 20
    implicitWidth: content.implicitWidth + 16
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    checkable: false
    checked: selected

    Accessible.role: Accessible.PageTab
    Accessible.name: label
    Accessible.selectable: true
    Accessible.selected: selected
    Accessible.onPressAction: if (item.enabled) item.clicked()
    Keys.onReturnPressed: item.clicked()
    Keys.onEnterPressed: item.clicked()

    Behavior on contentColor {
        ColorAnimation { duration: item.animationMs; easing.type: Easing.OutCubic }
    }

    background: Rectangle {
        radius: height / 2
        clip: true
        color: item.visualFocus ? "#142E2AE8" : "transparent"
        border.color: item.visualFocus ? AppTheme.primary : "transparent"
        border.width: item.visualFocus ? 2 : 0

        // The accent gradient, faded in and out with the selection.
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            opacity: item.selected ? 1 : 0
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0; color: "#2E2AE8" }
                GradientStop { position: 1; color: "#5B57F2" }
            }

            Behavior on opacity {
                NumberAnimation { duration: item.animationMs; easing.type: Easing.OutCubic }
            }
        }

        // The ink ripple: a circle growing from the press point, fading as it grows.
        Item {
            anchors.fill: parent
            clip: true

            Rectangle {
                id: ripple

                property real size: 0
                // Where the press began (pressX and pressY follow the pointer while pressed).
                property real originX: 0
                property real originY: 0

                x: originX - size / 2
                y: originY - size / 2
                width: size
                height: size
                radius: size / 2
                color: item.selected ? "#40FFFFFF" : "#1F111111"
                opacity: 0
            }
        }
    }

    onPressed: rippleAnimation.restart()

    ParallelAnimation {
        id: rippleAnimation

        NumberAnimation {
            target: ripple
            property: "size"
            from: 0
            to: Math.max(item.width, item.height) * 2.2
            duration: 420
            easing.type: Easing.OutCubic
        }
        SequentialAnimation {
            PropertyAction { target: ripple; property: "originX"; value: item.pressX }
            PropertyAction { target: ripple; property: "originY"; value: item.pressY }
            PropertyAction { target: ripple; property: "opacity"; value: 1 }
            PauseAnimation { duration: 180 }
            NumberAnimation { target: ripple; property: "opacity"; to: 0; duration: 240 }
        }
    }

    contentItem: Item {
        implicitWidth: content.implicitWidth
        implicitHeight: content.implicitHeight

        Column {
            id: content

            anchors.centerIn: parent
            spacing: 6

            AppIcon {
                anchors.horizontalCenter: parent.horizontalCenter
                name: item.iconName
                size: 20
                color: item.contentColor
            }

            AppText {
                anchors.horizontalCenter: parent.horizontalCenter
                role: "bodySmall"
                text: item.label
                color: item.contentColor
                font.weight: 700
                Accessible.ignored: true
            }
        }
    }
}
