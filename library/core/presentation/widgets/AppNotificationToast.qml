import QtQuick
import QtQuick.Controls

// One toast: a card that can be swiped away sideways in either direction (the area behind it
// stays transparent while it moves) or closed with its button.
Item {
    id: toast

    property string toastId
    property string text
    property string toneName: "info"

    signal dismissed

    implicitHeight: card.implicitHeight
    height: implicitHeight

    NotificationCard {
        id: card

        width: toast.width
        message: toast.text
        toneName: toast.toneName
        onCloseRequested: toast.dismissed()

        Behavior on x {
            enabled: !swipe.active
            NumberAnimation { duration: 150; easing.type: Easing.OutCubic }
        }
    }

    DragHandler {
        id: swipe

        target: card
        yAxis.enabled: false
        onActiveChanged: {
            if (active)
                return;
            if (Math.abs(card.x) > toast.width * 0.35)
                toast.dismissed();
            else
                card.x = 0;
        }
    }
}
