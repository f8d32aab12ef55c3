import QtQuick
import QtQuick.Shapes
import Paxlume.Ui

// AppIcon with the dashboard's own symbols (grid, clipboard search, hub, bolt) in the same line
// style: 24 x 24 grid, stroke 2, round caps.
Item {
    id: icon

    property string name
    property real size: 24
    property color color: AppTheme.textPrimary

    readonly property var ownPaths: ({
        "grid": "M4 4h7v7H4zM13 4h7v7h-7zM4 13h7v7H4zM13 13h7v7h-7z",
        "clipboardSearch": "M9 4h6v3H9zM9 5.5H6.5v15H11M15 5.5h2.5V10M15.5 12.5a3 3 0 1 0 0 6a3 3 0 1 0 0-6M17.7 17.7L20 20",
        "hub": "M12 9.5a2.5 2.5 0 1 0 0 5a2.5 2.5 0 1 0 0-5M5 3.5a2 2 0 1 0 0 4a2 2 0 1 0 0-4M19 3.5a2 2 0 1 0 0 4a2 2 0 1 0 0-4M12 18.5a2 2 0 1 0 0 4a2 2 0 1 0 0-4M6.5 6.5l3.7 3.8M17.5 6.5l-3.7 3.8M12 14.5v4",
        "bolt": "M13 2L4 14h7l-1 8 9-12h-7z"
    })
    readonly property bool isOwn: ownPaths[name] !== undefined

    implicitWidth: size
    implicitHeight: size

    AppIcon {
        anchors.fill: parent
        visible: !icon.isOwn
        name: icon.isOwn ? "" : icon.name
        size: icon.size
        color: icon.color
    }

    Shape {
        width: 24
        height: 24
        scale: icon.size / 24
        transformOrigin: Item.TopLeft
        antialiasing: true
        visible: icon.isOwn

        ShapePath {
            strokeColor: icon.color
            strokeWidth: 2
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin

            PathSvg {
                path: icon.isOwn ? icon.ownPaths[icon.name] : ""
            }
        }
    }
}
