import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Paxlume.Ui

// One paired device in the target picker. A reachable one is opaque, shows a chevron and is
// chosen by a click or Enter; an unreachable one is drawn at 52 % opacity with an "Offline" tag,
// takes no click and no focus.
AbstractButton {
    id: row

    property string displayName
    property string platform
    property bool reachable

    enabled: reachable
    focusPolicy: reachable ? Qt.StrongFocus : Qt.NoFocus
    opacity: reachable ? 1 : 0.52
    implicitHeight: layout.implicitHeight + 20
    hoverEnabled: reachable

    Accessible.role: Accessible.Button
    Accessible.name: reachable ? displayName : displayName + ", " + AppStrings.sync.offline
    Accessible.onPressAction: if (row.enabled) row.clicked()
    Keys.onReturnPressed: row.clicked()
    Keys.onEnterPressed: row.clicked()

    background: Rectangle {
        radius: 18
        color: row.down ? "#14111111" : row.hovered ? "#0A111111" : "transparent"
        border.color: row.visualFocus ? AppTheme.primary : "transparent"
        border.width: row.visualFocus ? 2 : 0
    }

    contentItem: RowLayout {
        id: layout

        spacing: 12

        Rectangle {
            Layout.preferredWidth: 40
            Layout.preferredHeight: 40
            Layout.leftMargin: 8
            radius: 20
            color: row.reachable ? Qt.rgba(AppTheme.primary.r, AppTheme.primary.g,
                AppTheme.primary.b, 0.12) : AppTheme.background

            AppIcon {
                anchors.centerIn: parent
                name: "desktop"
                size: 20
                color: row.reachable ? AppTheme.primary : AppTheme.textSecondary
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2

            // The name, followed by the "Offline" tag when unreachable.
            Item {
                Layout.fillWidth: true
                implicitHeight: Math.max(name.implicitHeight, offlineTag.implicitHeight)

                AppText {
                    id: name

                    objectName: "targetName"
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.min(implicitWidth,
                        parent.width - (offlineTag.visible ? offlineTag.width + 8 : 0))
                    role: "titleMedium"
                    text: row.displayName
                    elide: Text.ElideRight
                    Accessible.ignored: true
                }
                Rectangle {
                    id: offlineTag

                    objectName: "offlineTag"
                    anchors.verticalCenter: parent.verticalCenter
                    x: name.width + 8
                    visible: !row.reachable
                    width: offlineText.implicitWidth + 12
                    height: offlineText.implicitHeight + 4
                    implicitHeight: height
                    radius: height / 2
                    color: AppTheme.background

                    AppText {
                        id: offlineText

                        anchors.centerIn: parent
                        role: "labelSmall"
                        font.pixelSize: Math.round(9 * AppTheme.textScale)
                        text: AppStrings.sync.offline
                        Accessible.ignored: true
                    }
                }
            }
            AppText {
                Layout.fillWidth: true
                role: "bodySmall"
                text: row.platform
                elide: Text.ElideRight
                Accessible.ignored: true
            }
        }

        AppIcon {
            objectName: "chevron"
            Layout.rightMargin: 8
            visible: row.reachable
            name: "chevronRight"
            size: 20
            color: AppTheme.textSecondary
        }
    }
}
