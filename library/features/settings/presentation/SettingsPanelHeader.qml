import QtQuick
import Paxlume.Ui

// A settings panel's heading: the title (titleLarge) and a small subtitle (bodySmall) below it.
Column {
    id: header

    property string title
    property string subtitle

    spacing: 4

    AppText {
        width: header.width
        role: "titleLarge"
        text: header.title
        wrapMode: Text.Wrap
    }

    AppText {
        width: header.width
        visible: header.subtitle !== ""
        role: "bodySmall"
        text: header.subtitle
        wrapMode: Text.Wrap
    }
}
