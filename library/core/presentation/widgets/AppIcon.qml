import QtQuick
import QtQuick.Shapes
import Paxlume.Ui

// A line icon by name, drawn as a path (24 x 24 grid, stroke 2) in `color`. Drawn with
// QtQuick.Shapes, so it needs no shader and looks the same on the software renderer.
Item {
    id: icon

    property string name
    // A path of one's own (SVG path data on the 24 x 24 grid); wins over `name`.
    property string path
    property real size: 24
    property color color: AppTheme.textPrimary

    // The paths of the icons; several subpaths per icon.
    readonly property var paths: ({
        "add": "M12 5v14M5 12h14",
        "archiveBox": "M3 4h18v4H3zM5 8v12h14V8M10 12h4",
        "arrowUpward": "M12 20V5M6 11l6-6 6 6",
        "audioTrack": "M9 18a3 3 0 1 1-3-3a3 3 0 0 1 3 3zM9 18V5l10-2v12M19 15a3 3 0 1 1-3-3a3 3 0 0 1 3 3z",
        "back": "M19 12H5M11 6l-6 6 6 6",
        "bolt": "M13 2L4 14h7l-1 8 9-12h-7z",
        "check": "M5 12.5l4.5 4.5L19 7",
        "chevronRight": "M9 6l6 6-6 6",
        "clipboard": "M9 4h6v3H9zM9 5.5H6.5v15h11v-15H15",
        "clipboardSearch": "M9 4h6v3H9zM9 5.5H6.5v15H11M15 5.5h2.5V10M15.5 12.5a3 3 0 1 0 0 6a3 3 0 1 0 0-6M17.7 17.7L20 20",
        "close": "M6 6l12 12M18 6L6 18",
        "copy": "M9 9h11v11H9zM5 15H4V4h11v1",
        "delete": "M4 7h16M10 11v6M14 11v6M6 7l1 13h10l1-13M9 7V4h6v3",
        "desktop": "M3 5h18v11H3zM8 20h8M12 16v4",
        "documentPage": "M6 3h8l4 4v14H6zM14 3v4h4M9 12h6M9 16h6",
        "download": "M12 4v11M7 10l5 5 5-5M5 20h14",
        "edit": "M4 20h4L19 9l-4-4L4 16zM13.5 6.5l4 4",
        "eye": "M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12zM12 9a3 3 0 1 0 0 6a3 3 0 1 0 0-6",
        "file": "M6 3h8l4 4v14H6zM14 3v4h4",
        "film": "M4 4h16v16H4zM8 4v16M16 4v16M4 8h4M4 12h4M4 16h4M16 8h4M16 12h4M16 16h4",
        "folder": "M3 6h6l2 2h10v11H3z",
        "folderOpen": "M3 6h6l2 2h8v3M3 19V6M3 19l3-8h16l-3 8z",
        "folderUpload": "M3 6h6l2 2h10v11H3zM12 17v-6M9 14l3-3 3 3",
        "folderZip": "M3 6h6l2 2h10v11H3zM14 8v2M14 12v2M14 16v2",
        "grid": "M4 4h7v7H4zM13 4h7v7h-7zM4 13h7v7H4zM13 13h7v7h-7z",
        "history": "M4 12a8 8 0 1 0 2.3-5.6M4 4v4h4M12 8v4l3 2",
        "hourglass": "M6 3h12M6 21h12M7 3v3l5 6 5-6V3M7 21v-3l5-6 5 6v3",
        "hub": "M12 9.5a2.5 2.5 0 1 0 0 5a2.5 2.5 0 1 0 0-5M5 3.5a2 2 0 1 0 0 4a2 2 0 1 0 0-4M19 3.5a2 2 0 1 0 0 4a2 2 0 1 0 0-4M12 18.5a2 2 0 1 0 0 4a2 2 0 1 0 0-4M6.5 6.5l3.7 3.8M17.5 6.5l-3.7 3.8M12 14.5v4",
        "image": "M4 5h16v14H4zM4 16l5-5 4 4 3-3 4 4M15.5 8.5v.5",
        "inbox": "M3 13l3-8h12l3 8v6H3zM3 13h5l1 3h6l1-3h5",
        "info": "M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18M12 11v6M12 7.5v.5",
        "laptop": "M5 6h14v10H5zM2 19h20",
        "link": "M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1",
        "lock": "M6 11h12v10H6zM8 11V8a4 4 0 0 1 8 0v3",
        "logout": "M10 4H5v16h5M15 8l4 4-4 4M19 12H9",
        "mail": "M3 6h18v12H3zM3 7l9 6 9-6",
        "menu": "M4 7h16M4 12h16M4 17h16",
        "more": "M5 12v.5M12 12v.5M19 12v.5",
        "openInNew": "M14 4h6v6M20 4l-9 9M18 14v6H4V6h6",
        "paperclip": "M20 11.5l-8 8a5 5 0 0 1-7-7l8.5-8.5a3.5 3.5 0 0 1 5 5L10 17.5a2 2 0 0 1-3-3l7.5-7.5",
        "pause": "M8 5v14M16 5v14",
        "pdfDocument": "M6 3h8l4 4v14H6zM14 3v4h4M9 17v-5h2a1.5 1.5 0 0 1 0 3H9",
        "person": "M12 4a4 4 0 1 0 0 8a4 4 0 1 0 0-8M4 21a8 8 0 0 1 16 0",
        "phone": "M7 2h10v20H7zM11 18h2",
        "play": "M7 4l13 8-13 8z",
        "qrCode": "M4 4h6v6H4zM14 4h6v6h-6zM4 14h6v6H4zM14 14h2v2h-2zM18 18h2v2h-2zM14 18h2M18 14h2",
        "refresh": "M20 12a8 8 0 1 1-2.3-5.6M20 4v4h-4",
        "save": "M5 4h11l3 3v13H5zM8 4v5h7V4M8 20v-6h8v6",
        "search": "M10.5 4a6.5 6.5 0 1 0 0 13a6.5 6.5 0 1 0 0-13M15.5 15.5L20 20",
        "send": "M4 12l16-8-6 16-3-7zM11 13l9-9",
        "settings": "M4 7h10M18 7h2M4 17h2M10 17h10M14 5v4M6 15v4",
        "shield": "M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6z",
        "sync": "M4 12a8 8 0 0 1 13.7-5.7L20 8M20 4v4h-4M20 12a8 8 0 0 1-13.7 5.7L4 16M4 20v-4h4",
        "textSnippet": "M5 4h14v16H5zM8 9h8M8 13h8M8 17h5",
        "upload": "M12 20V9M7 14l5-5 5 5M5 4h14",
        "verified": "M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6zM8.5 12l2.5 2.5 4.5-5",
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
        visible: icon.name !== "" || icon.path !== ""

        ShapePath {
            strokeColor: icon.color
            strokeWidth: 2
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin

            PathSvg {
                path: icon.path !== "" ? icon.path
                    : icon.paths[icon.name] !== undefined ? icon.paths[icon.name] : ""
            }
        }
    }
}
