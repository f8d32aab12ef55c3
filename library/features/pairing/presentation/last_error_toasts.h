#pragma once

// Shows the engine's last-error text once: each new text that is not blank after trimming is
// shown (trimmed) and then cleared at its source. The same text again right after is not new;
// after a blank or another text it is.

#include <QString>

#include <functional>
#include <optional>

namespace paxlume {

class LastErrorToasts {
public:
    LastErrorToasts(std::function<void(const QString &)> show, std::function<void()> clear)
        : _show(std::move(show))
        , _clear(std::move(clear))
    {
    }

    void onError(const std::optional<QString> &lastError)
    {
        const QString text = lastError.value_or(QString()).trimmed();
        const bool isNew = !text.isEmpty() && text != _previous;
        _previous = text;
        if (!isNew)
            return;
        _show(text);
        _clear();
    }

private:
    std::function<void(const QString &)> _show;
    std::function<void()> _clear;
    QString _previous;
};

} // namespace paxlume
