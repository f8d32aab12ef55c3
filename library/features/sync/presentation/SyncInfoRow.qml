import QtQuick
import QtQuick.Layouts
import Paxlume.Ui

// One row of "Nearby and trusted": a rounded tile with a 40 x 40 icon square, the label taking
// the free width and the value at the right end.
Rectangle {
    id: row

    property string label
    property string value
    property string iconName

    implicitHeight: layout.implicitHeight + 20
    radius: 18
    color: AppTheme.background

    Accessible.role: Accessible.StaticText
    Accessible.name: label + ": " + value

    RowLayout {
        id: layout

        anchors.fill: parent
        anchors.leftMargin: 10
        anchors.rightMargin: 16
        spacing: 12

        Rectangle {
            Layout.preferredWidth: 40
            Layout.preferredHeight: 40
            radius: 12
            color: AppTheme.surface

            AppIcon {
                anchors.centerIn: parent
                name: row.iconName
                size: 20
            }
        }

        AppText {
            Layout.fillWidth: true
            role: "bodyLarge"
            text: row.label
            elide: Text.ElideRight
            Accessible.ignored: true
        }

        AppText {
            objectName: "infoValue"
            role: "titleMedium"
            text: row.value
            Accessible.ignored: true
        }
    }
}
