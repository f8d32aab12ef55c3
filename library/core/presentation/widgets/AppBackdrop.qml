import QtQuick
import QtQuick.Shapes
import Qt5Compat.GraphicalEffects as Effects
import Paxlume.Ui

// The decorative background of the dashboard and the account link page: a vertical gradient of
// warm off-white tones with three large soft circles of colour (pale blue at the top right,
// reaching past the edge; pale amber at the left; pale teal at the bottom right), blurred, under
// a translucent warm wash. Takes no input. The blur is a shader effect: on the software renderer,
// which draws none and hides an item with a layer effect, the circles keep only their own soft
// radial edge.
Item {
    id: backdrop

    anchors.fill: parent
    enabled: false

    Accessible.ignored: true

    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            GradientStop { position: 0; color: "#F7F4EE" }
            GradientStop { position: 0.55; color: "#F3F0EA" }
            GradientStop { position: 1; color: "#EFEAE1" }
        }
    }

    component SoftCircle: Shape {
        id: circle

        property color tone

        width: 200
        height: width
        antialiasing: true

        ShapePath {
            strokeWidth: -1
            fillGradient: RadialGradient {
                centerX: circle.width / 2
                centerY: circle.height / 2
                centerRadius: circle.width / 2
                focalX: centerX
                focalY: centerY
                GradientStop { position: 0; color: circle.tone }
                GradientStop { position: 0.55; color: Qt.rgba(circle.tone.r, circle.tone.g, circle.tone.b, 0.75) }
                GradientStop { position: 1; color: Qt.rgba(circle.tone.r, circle.tone.g, circle.tone.b, 0) }
            }

            PathAngleArc {
                centerX: circle.width / 2
                centerY: circle.height / 2
                radiusX: circle.width / 2
                radiusY: circle.height / 2
                sweepAngle: 360
            }
        }
    }

    // Soft-edged circles (a radial fade), blurred further where shader effects are drawn.
    Item {
        id: circles

        anchors.fill: parent
        visible: !AppTheme.effectsEnabled

        SoftCircle {
            objectName: "blueCircle"
            width: 240
            x: parent.width - width * 0.7
            y: -width * 0.3
            tone: "#CFE0FF"
        }

        SoftCircle {
            objectName: "amberCircle"
            width: 180
            x: -width * 0.35
            y: parent.height * 0.36
            tone: "#FFE2B8"
        }

        SoftCircle {
            objectName: "tealCircle"
            width: 220
            x: parent.width - width * 0.8
            y: parent.height - height * 0.75
            tone: "#C6ECE6"
        }
    }

    // Off the software renderer only: a blur of 70 (the effect's largest radius, 64, with the
    // circles' own softness).
    Loader {
        anchors.fill: parent
        active: AppTheme.effectsEnabled
        sourceComponent: Effects.FastBlur {
            source: circles
            radius: 64
            cached: true
            transparentBorder: true
        }
    }

    // The warm wash.
    Rectangle {
        anchors.fill: parent
        color: "#2EF3F0EA"
    }
}
