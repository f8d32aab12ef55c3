#pragma once

#include <memory>

namespace paxlume {

// For objects that can be disposed or destroyed while one of their coroutines is suspended.
// Take a token before the first co_await and check it after every one:
//
//     auto alive = _aliveGuard.token();
//     co_await something();
//     if (!alive) co_return;   // `this` is gone or disposed: touch no member
class AliveGuard {
public:
    class Token {
    public:
        bool isAlive() const { return _alive && *_alive; }
        explicit operator bool() const { return isAlive(); }

    private:
        friend class AliveGuard;
        explicit Token(std::shared_ptr<const bool> alive)
            : _alive(std::move(alive))
        {
        }
        std::shared_ptr<const bool> _alive;
    };

    AliveGuard() = default;
    AliveGuard(const AliveGuard &) = delete;
    AliveGuard &operator=(const AliveGuard &) = delete;
    ~AliveGuard() { *_alive = false; }

    Token token() const { return Token(_alive); }
    // Tokens report dead from now on, while the object itself still exists (dispose()).
    void markDisposed() { *_alive = false; }
    bool isDisposed() const { return !*_alive; }

private:
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace paxlume
