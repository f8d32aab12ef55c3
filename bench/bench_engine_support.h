#pragma once

// What benchmarks of whole sync engines share: secrets kept in memory, DNS-SD that announces
// and finds nothing (benchmarks run outside any test network), and free ports for the peer API
// and the control channel.

#include "core/services/dns_sd/dns_sd_backend.h"
#include "core/services/stores/secure_store.h"

#include <QMap>
#include <QTcpServer>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace paxlume::bench {

// Secrets in memory, shared by the stores made over the same items.
class MemorySecureStore final : public SecureStore {
public:
    using Items = std::shared_ptr<QMap<QString, QString>>;
    explicit MemorySecureStore(Items items)
        : _items(std::move(items))
    {
    }
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        if (!_items->contains(key))
            co_return std::nullopt;
        co_return _items->value(key);
    }
    QCoro::Task<void> write(QString key, QString value) override
    {
        _items->insert(key, value);
        co_return;
    }
    QCoro::Task<void> remove(QString key) override
    {
        _items->remove(key);
        co_return;
    }
    QCoro::Task<void> removeAll() override
    {
        _items->clear();
        co_return;
    }

private:
    Items _items;
};

// DNS-SD that publishes and browses nothing: the benchmark runs outside any test network.
class SilentDnsSd final : public DnsSdBackend {
    class Advertiser final : public DnsSdAdvertiser {
    public:
        QCoro::Task<void> start() override { co_return; }
        QCoro::Task<void> stop() override { co_return; }
    };
    class Browser final : public DnsSdBrowser {
    public:
        void setListener(Listener) override { }
        QCoro::Task<void> start() override { co_return; }
        void resolve(const DnsSdService &) override { }
        QCoro::Task<void> stop() override { co_return; }
    };

public:
    std::unique_ptr<DnsSdAdvertiser> createAdvertiser(DnsSdService) override
    {
        return std::make_unique<Advertiser>();
    }
    std::unique_ptr<DnsSdBrowser> createBrowser(QString) override
    {
        return std::make_unique<Browser>();
    }
};

// The first free pair at or after `from` (the control channel listens on the API port + 1).
inline quint16 freePortPair(quint16 from = 21'000)
{
    for (quint16 port = from; port < 32'000; port += 2) {
        QTcpServer first;
        QTcpServer second;
        if (first.listen(QHostAddress::Any, port)
            && second.listen(QHostAddress::Any, quint16(port + 1)))
            return port;
    }
    std::fprintf(stderr, "no free pair of ports\n");
    std::exit(1);
}

} // namespace paxlume::bench
