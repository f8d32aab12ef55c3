#pragma once

// What each row and card of the pairing section says and allows, decided from the state alone,
// so the view only shows it.

#include "features/pairing/presentation/pairing_state.h"

#include <QString>
#include <QVariantMap>

namespace paxlume {

// The one thing at the right end of a nearby device's row.
enum class PairingPeerAction {
    incomingRequest, // a chip: the device asked to pair with this one
    outgoingRequest, // a chip: this device asked, awaiting the other's approval
    pair, // the button that sends a request
};

struct PairingPeerRowLabel {
    PairingPeerAction action = PairingPeerAction::pair;
    QString text;
    bool enabled = true; // the button only
};

// The first that applies: an incoming session, an outgoing one ("Connecting..." while the
// device is processing), else the button ("Sending request..." and disabled while processing).
PairingPeerRowLabel pairingPeerRowLabel(const PairingState &state, const DiscoveredPeer &peer);

// An incoming request's two buttons share `enabled`; `text` is the filled one's.
struct PairingSessionButtons {
    bool enabled = true;
    QString text;
};
PairingSessionButtons pairingIncomingButtons(
    const PairingState &state, const PairingSession &session);
// An outgoing request's cancel button.
PairingSessionButtons pairingOutgoingButton(
    const PairingState &state, const PairingSession &session);

// The text under "Nearby devices" when no device can be paired; empty when one can.
QString pairingNearbyEmptyText(const PairingState &state);

// "<platform> · <host>:<port>".
QString pairingEndpointText(const QString &platform, const QString &host, qint64 port);

// The rows the view lists, one map each, keyed by "key" (device id or session id).
QVariantMap pairingPeerRow(const PairingState &state, const DiscoveredPeer &peer);
QVariantMap pairingIncomingRow(const PairingState &state, const PairingSession &session);
QVariantMap pairingOutgoingRow(const PairingState &state, const PairingSession &session);

} // namespace paxlume
