#pragma once

#include "core/domain/json/json_codec.h"

#include <QString>

#include <QCoroTask>

namespace paxlume {

// The people profile of the identified analytics user.
class MixpanelPeople {
public:
    virtual ~MixpanelPeople() = default;
    virtual QCoro::Task<void> set(QString property, Json value) = 0;
};

// The product-analytics client. Properties are JSON objects; every operation completes once the
// client has taken it in (sending happens in batches), except flush, which completes when what
// the client held has been sent or given up for now.
class MixpanelClient {
public:
    virtual ~MixpanelClient() = default;

    virtual QCoro::Task<void> track(QString eventName, Json properties) = 0;
    virtual QCoro::Task<void> flush() = 0;
    // Sent with every later event; an event's own property of the same name wins.
    virtual QCoro::Task<void> registerSuperProperties(Json properties) = 0;
    // Like registerSuperProperties, but leaves properties that are already registered alone.
    virtual QCoro::Task<void> registerSuperPropertiesOnce(Json properties) = 0;
    virtual QCoro::Task<void> identify(QString distinctId) = 0;
    // Forgets the identified user and the super properties and starts a new anonymous identity.
    virtual QCoro::Task<void> reset() = 0;
    virtual MixpanelPeople &getPeople() = 0;
};

} // namespace paxlume
