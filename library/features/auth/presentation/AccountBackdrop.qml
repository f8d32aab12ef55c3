import QtQuick
import Qt5Compat.GraphicalEffects
import Paxlume.Ui

// The account page's decorative background: a warm off-white vertical gradient, three large soft
// circles (pale blue at the top right reaching past the edge, pale amber at the left, pale teal
// at the bottom right) blurred by 70 under a translucent warm wash. It takes no input.
Item {
    id: backdrop

    clip: true
    enabled: false
    Accessible.ignored: true

    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            GradientStop { position: 0.0; color: "#FBF8F3" }
            GradientStop { position: 1.0; color: "#F3F0EA" }
        }
    }

    Item {
        id: circles

        anchors.fill: parent
        // Unblurred (software renderer) the circles stay faint.
        opacity: AppTheme.effectsEnabled ? 1 : 0.6
        layer.enabled: AppTheme.effectsEnabled
        layer.effect: FastBlur { radius: 70 }

        Rectangle {
            width: 240; height: 240; radius: 120
            x: backdrop.width - 150; y: -70
            color: "#D6E4FF"
        }
        Rectangle {
            width: 180; height: 180; radius: 90
            x: -60; y: backdrop.height * 0.38
            color: "#FBE7C6"
        }
        Rectangle {
            width: 220; height: 220; radius: 110
            x: backdrop.width - 160; y: backdrop.height - 170
            color: "#CFEFEA"
        }
    }

    Rectangle {
        anchors.fill: parent
        color: "#F3F0EA"
        opacity: 0.35
    }
}
