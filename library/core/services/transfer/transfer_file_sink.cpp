#include "core/services/transfer/transfer_file_sink.h"

#include <QDir>
#include <QFileInfo>

namespace paxlume {

std::shared_ptr<const SyncException> TransferFileException::clone() const
{
    return std::make_shared<TransferFileException>(*this);
}

TransferFileSink::TransferFileSink(
    QString path, qint64 declaredSize, DownloadProgressCallback onProgress)
    : _path(std::move(path))
    , _file(_path)
    , _declaredSize(declaredSize)
    , _onProgress(std::move(onProgress))
{
}

TransferFileSink::~TransferFileSink()
{
    closeQuietly();
}

std::shared_ptr<TransferFileSink> TransferFileSink::open(
    QString path, qint64 declaredSize, DownloadProgressCallback onProgress)
{
    if (!QFileInfo(path).dir().mkpath(QStringLiteral(".")))
        throw TransferFileException(
            QStringLiteral("Cannot create the folder for the received file."));
    std::shared_ptr<TransferFileSink> sink(
        new TransferFileSink(std::move(path), declaredSize, std::move(onProgress)));
    // Unbuffered: every chunk reaches the file system when write() returns, so a full disk
    // fails the chunk that did not fit, not a later flush.
    if (!sink->_file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        throw TransferFileException(QStringLiteral("Cannot open the received file for writing: %1")
                                        .arg(sink->_file.errorString()));
    return sink;
}

void TransferFileSink::write(QByteArrayView chunk)
{
    if (!_file.isOpen())
        throw TransferFileException(QStringLiteral("The received file is already closed."));
    if (chunk.isEmpty())
        return;
    if (_declaredSize >= 1 && chunk.size() > _declaredSize - _bytesReceived)
        throw HttpException(QStringLiteral("The sender sent more bytes than it announced."));
    if (_file.write(chunk.data(), chunk.size()) != chunk.size())
        throw TransferFileException(
            QStringLiteral("Cannot write the received file: %1").arg(_file.errorString()));
    _bytesReceived += chunk.size();
    if (_onProgress)
        _onProgress(_bytesReceived, _declaredSize < 1 ? _bytesReceived : _declaredSize);
}

void TransferFileSink::close()
{
    if (!_file.isOpen())
        return;
    const bool flushed = _file.flush();
    _file.close();
    if (!flushed || _file.error() != QFileDevice::NoError)
        throw TransferFileException(
            QStringLiteral("Cannot finish the received file: %1").arg(_file.errorString()));
}

void TransferFileSink::closeQuietly() noexcept
{
    _file.close();
}

void TransferFileSink::discard() noexcept
{
    _file.close();
    QFile::remove(_path);
}

} // namespace paxlume
