import QtQuick
import QtQuick.Shapes
import Paxlume.Ui

// A line icon by name, drawn as a path (24 x 24 grid, stroke 2) in `color`. Drawn with
// QtQuick.Shapes, so it needs no shader and looks the same on the software renderer.
Item {
    id: icon

    property string name
    property real size: 24
    property color color: AppTheme.textPrimary

    // The paths of the icons; several subpaths per icon.
    readonly property var paths: ({
        "add": "M12 5v14M5 12h14",
        "back": "M19 12H5M11 6l-6 6 6 6",
        "check": "M5 12.5l4.5 4.5L19 7",
        "chevronRight": "M9 6l6 6-6 6",
        "clipboard": "M9 4h6v3H9zM9 5.5H6.5v15h11v-15H15",
        "close": "M6 6l12 12M18 6L6 18",
        "copy": "M9 9h11v11H9zM5 15H4V4h11v1",
        "delete": "M4 7h16M10 11v6M14 11v6M6 7l1 13h10l1-13M9 7V4h6v3",
        "desktop": "M3 5h18v11H3zM8 20h8M12 16v4",
        "download": "M12 4v11M7 10l5 5 5-5M5 20h14",
        "edit": "M4 20h4L19 9l-4-4L4 16zM13.5 6.5l4 4",
        "file": "M6 3h8l4 4v14H6zM14 3v4h4",
        "folder": "M3 6h6l2 2h10v11H3z",
        "folderOpen": "M3 6h6l2 2h8v3M3 19V6M3 19l3-8h16l-3 8z",
        "history": "M4 12a8 8 0 1 0 2.3-5.6M4 4v4h4M12 8v4l3 2",
        "info": "M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18M12 11v6M12 7.5v.5",
        "laptop": "M5 6h14v10H5zM2 19h20",
        "link": "M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1",
        "paperclip": "M20 11.5l-8 8a5 5 0 0 1-7-7l8.5-8.5a3.5 3.5 0 0 1 5 5L10 17.5a2 2 0 0 1-3-3l7.5-7.5",
        "pause": "M8 5v14M16 5v14",
        "phone": "M7 2h10v20H7zM11 18h2",
        "play": "M7 4l13 8-13 8z",
        "qrCode": "M4 4h6v6H4zM14 4h6v6h-6zM4 14h6v6H4zM14 14h2v2h-2zM18 18h2v2h-2zM14 18h2M18 14h2",
        "refresh": "M20 12a8 8 0 1 1-2.3-5.6M20 4v4h-4",
        "send": "M4 12l16-8-6 16-3-7zM11 13l9-9",
        "settings": "M4 7h10M18 7h2M4 17h2M10 17h10M14 5v4M6 15v4",
        "shield": "M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6z",
        "sync": "M4 12a8 8 0 0 1 13.7-5.7L20 8M20 4v4h-4M20 12a8 8 0 0 1-13.7 5.7L4 16M4 20v-4h4",
        "upload": "M12 20V9M7 14l5-5 5 5M5 4h14",
        "warning": "M12 3L2 20h20zM12 10v5M12 17.5v.5",
        "wifi": "M2 9a15 15 0 0 1 20 0M5 12.5a10 10 0 0 1 14 0M8.5 16a5 5 0 0 1 7 0M12 19.5v.5"
    })

    implicitWidth: size
    implicitHeight: size

    Shape {
        width: 24
        height: 24
        scale: icon.size / 24
        transformOrigin: Item.TopLeft
        antialiasing: true
        visible: icon.name !== ""

        ShapePath {
            strokeColor: icon.color
            strokeWidth: 2
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin

            PathSvg {
                path: icon.paths[icon.name] !== undefined ? icon.paths[icon.name] : ""
            }
        }
    }
}
