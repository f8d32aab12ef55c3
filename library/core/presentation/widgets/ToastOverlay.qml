import QtQuick
import QtQuick.Controls
import Paxlume.Ui

// The stack of toasts, newest on top, over the whole window. Only the cards take pointer
// events; the rest of the overlay lets them through.
Item {
    id: overlay

    anchors.fill: parent
    z: 1000

    Component.onCompleted: parent = Overlay.overlay

    Column {
        id: stack

        // Top-centre inside the window, 12 from the left, top and right edges; at most 640 wide.
        anchors.top: parent.top
        anchors.topMargin: 12
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(Math.max(overlay.width - 24, 0), 640)
        spacing: 8

        Repeater {
            model: AppNotificationModel

            AppNotificationToast {
                required property string notificationId
                required property string message
                required property string tone

                width: stack.width
                toastId: notificationId
                text: message
                toneName: tone
                onDismissed: AppNotificationModel.dismiss(notificationId)
            }
        }
    }
}
