import QtQuick

Rectangle {
    color: "#f4f5f7"

    Text {
        anchors.centerIn: parent
        text: "Paxlume"
        color: "#1d2433"
        font.pixelSize: 28
    }
}
