import QtQuick
import QtQuick.Shapes
import Paxlume.Ui

// The history section's marks: line icons by name (24 x 24 grid, stroke 2) in `color`, drawn like
// AppIcon, with the content kinds and the card actions that the shared set does not have.
Item {
    id: icon

    property string name
    property real size: 24
    property color color: AppTheme.textPrimary

    readonly property var paths: ({
        "archiveBox": "M3 4h18v4H3zM5 8v12h14V8M10 12h4",
        "arrowUpward": "M12 20V5M6 11l6-6 6 6",
        "audioTrack": "M9 18a3 3 0 1 1-3-3a3 3 0 0 1 3 3zM9 18V5l10-2v12M19 15a3 3 0 1 1-3-3a3 3 0 0 1 3 3z",
        "clipboard": "M9 4h6v3H9zM9 5.5H6.5v15h11v-15H15",
        "close": "M6 6l12 12M18 6L6 18",
        "copy": "M9 9h11v11H9zM5 15H4V4h11v1",
        "device": "M3 5h18v11H3zM8 20h8M12 16v4",
        "documentPage": "M6 3h8l4 4v14H6zM14 3v4h4M9 12h6M9 16h6",
        "download": "M12 4v11M7 10l5 5 5-5M5 20h14",
        "eye": "M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12zM12 9a3 3 0 1 0 0 6a3 3 0 1 0 0-6",
        "film": "M4 4h16v16H4zM8 4v16M16 4v16M4 8h4M4 12h4M4 16h4M16 8h4M16 12h4M16 16h4",
        "folder": "M3 6h6l2 2h10v11H3z",
        "folderUpload": "M3 6h6l2 2h10v11H3zM12 17v-6M9 14l3-3 3 3",
        "folderZip": "M3 6h6l2 2h10v11H3zM14 8v2M14 12v2M14 16v2",
        "history": "M4 12a8 8 0 1 0 2.3-5.6M4 4v4h4M12 8v4l3 2",
        "hourglass": "M6 3h12M6 21h12M7 3v3l5 6 5-6V3M7 21v-3l5-6 5 6v3",
        "image": "M4 5h16v14H4zM4 16l5-5 4 4 3-3 4 4M15.5 8.5v.5",
        "openInNew": "M14 4h6v6M20 4l-9 9M18 14v6H4V6h6",
        "pdfDocument": "M6 3h8l4 4v14H6zM14 3v4h4M9 17v-5h2a1.5 1.5 0 0 1 0 3H9",
        "play": "M7 4l13 8-13 8z",
        "save": "M5 4h11l3 3v13H5zM8 4v5h7V4M8 20v-6h8v6",
        "textSnippet": "M5 4h14v16H5zM8 9h8M8 13h8M8 17h5",
        "upload": "M12 20V9M7 14l5-5 5 5M5 4h14",
        "verified": "M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6zM8.5 12l2.5 2.5 4.5-5"
    })

    implicitWidth: size
    implicitHeight: size
    Accessible.ignored: true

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
