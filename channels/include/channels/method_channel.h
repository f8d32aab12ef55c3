#pragma once

#include "channels/messenger.h"

namespace paxlume {

// A named method channel on one side's Messenger.
class MethodChannel {
public:
    MethodChannel(Messenger messenger, QString name)
        : _messenger(std::move(messenger))
        , _name(std::move(name))
    {
    }

    const QString &name() const { return _name; }

    // See Messenger::invokeMethod.
    QCoro::Task<QVariant> invokeMethod(const QString &method, const QVariant &arguments = {}) const
    {
        return _messenger.invokeMethod(_name, method, arguments);
    }

    // Answers the other side's calls on this channel; an empty handler removes it.
    void setMethodCallHandler(MethodHandler handler) const
    {
        _messenger.setMethodHandler(_name, std::move(handler));
    }

private:
    Messenger _messenger;
    QString _name;
};

} // namespace paxlume
