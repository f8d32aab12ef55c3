import QtQuick
import QtQuick.Controls.Basic
import Qt5Compat.GraphicalEffects
import Paxlume.Ui

// A card: the content inside `padding` on a rounded rectangle. Fill: `fillColor` when given,
// else white, or `gradient` when given (which also drops the border). One soft shadow (off the
// software renderer). Changes of the decoration animate over 220 ms, ease-out cubic.
Pane {
    id: card

    // A colour, or undefined for white.
    property var fillColor: undefined
    property Gradient gradient: null
    property real radius: AppTheme.cardRadius

    padding: 20

    background: Item {
        RectangularGlow {
            visible: AppTheme.effectsEnabled
            anchors.fill: parent
            anchors.topMargin: 18
            anchors.bottomMargin: -18
            glowRadius: 16
            spread: 0
            cornerRadius: card.radius + glowRadius
            color: AppTheme.cardShadow
        }

        Rectangle {
            anchors.fill: parent
            radius: card.radius
            gradient: card.gradient
            color: card.fillColor !== undefined ? card.fillColor : AppTheme.surface
            border.color: card.gradient ? "transparent" : AppTheme.cardBorder
            border.width: card.gradient ? 0 : 1

            Behavior on color {
                ColorAnimation { duration: AppTheme.decorationAnimationMs; easing.type: Easing.OutCubic }
            }
            Behavior on radius {
                NumberAnimation { duration: AppTheme.decorationAnimationMs; easing.type: Easing.OutCubic }
            }
            Behavior on border.color {
                ColorAnimation { duration: AppTheme.decorationAnimationMs; easing.type: Easing.OutCubic }
            }
        }
    }
}
