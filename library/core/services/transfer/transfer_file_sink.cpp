#include "core/services/transfer/transfer_file_sink.h"

#include "core/async/later.h"

#include <QDir>
#include <QFileInfo>
#include <QIODevice>

#include <algorithm>
#include <cstring>

namespace paxlume {

namespace {

// The worker's queue plus the buffer it hashes plus the one being filled.
constexpr std::size_t kBufferCount = std::size_t(Sha256Worker::kDefaultQueueChunks) + 2;

} // namespace

TransferFileSink::TransferFileSink(
    QString path, qint64 declaredSize, DownloadProgressCallback onProgress)
    : _path(std::move(path))
    , _file(_path)
    , _declaredSize(declaredSize)
    , _onProgress(std::move(onProgress))
    // A small file needs no more than its size.
    , _bufferBytes(declaredSize >= 1 ? qsizetype(std::min<qint64>(declaredSize, kWriteBufferBytes))
                                     : kWriteBufferBytes)
    , _buffers(kBufferCount)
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
    // Unbuffered: the sink buffers itself, and every buffer reaches the file system when it is
    // written, so a full disk fails that write, not a later flush.
    if (!sink->_file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        throw TransferFileException(QStringLiteral("Cannot open the received file for writing: %1")
                                        .arg(sink->_file.errorString()));
    return sink;
}

void TransferFileSink::_checkWritable(qint64 incoming) const
{
    if (!_file.isOpen())
        throw TransferFileException(QStringLiteral("The received file is already closed."));
    if (_declaredSize >= 1 && incoming > _declaredSize - _bytesReceived)
        throw HttpException(QStringLiteral("The sender sent more bytes than it announced."));
}

void TransferFileSink::_received(qint64 bytes)
{
    _bytesReceived += bytes;
    if (_onProgress)
        _onProgress(_bytesReceived, _declaredSize < 1 ? _bytesReceived : _declaredSize);
}

char *TransferFileSink::_space()
{
    QByteArray &buffer = _buffers[_current];
    // A buffer the worker still holds is left to it (it frees it when done) and replaced: the
    // bytes it hashes never change under it. One that came back is filled again in place.
    if (!buffer.isDetached() || buffer.capacity() < _bufferBytes)
        buffer = QByteArray(_bufferBytes, Qt::Uninitialized);
    else if (buffer.size() != _bufferBytes)
        buffer.resize(_bufferBytes);
    return buffer.data() + _filled;
}

void TransferFileSink::write(QByteArrayView chunk)
{
    _checkWritable(chunk.size());
    if (chunk.isEmpty())
        return;
    qsizetype offset = 0;
    while (offset < chunk.size()) {
        if (_filled == _bufferBytes)
            _flush();
        const qsizetype part = std::min(chunk.size() - offset, _bufferBytes - _filled);
        std::memcpy(_space(), chunk.data() + offset, std::size_t(part));
        _filled += part;
        offset += part;
    }
    _received(chunk.size());
}

qint64 TransferFileSink::readFrom(QIODevice &device, qint64 maxBytes)
{
    _checkWritable(0);
    if (maxBytes <= 0 || !canTakeMore())
        return 0;
    if (_filled == _bufferBytes)
        _flush();
    const qint64 room = std::min<qint64>(maxBytes, _bufferBytes - _filled);
    char *space = _space();
    const qint64 read = device.read(space, room);
    if (read <= 0)
        return 0;
    // The bytes sit in the buffer but are not counted (nor ever written) when they are too many.
    _checkWritable(read);
    _filled += qsizetype(read);
    _received(read);
    return read;
}

bool TransferFileSink::canTakeMore() const
{
    return _filled < _bufferBytes || _hasher.hasRoom();
}

void TransferFileSink::whenRoom(std::function<void()> then)
{
    if (canTakeMore() || _hasher.isStopped()) {
        postLater(std::move(then));
        return;
    }
    _hasher.whenRoom(std::move(then));
}

void TransferFileSink::_flush()
{
    if (_filled == 0)
        return;
    QByteArray &buffer = _buffers[_current];
    if (_file.write(buffer.constData(), _filled) != _filled)
        throw TransferFileException(
            QStringLiteral("Cannot write the received file: %1").arg(_file.errorString()));
    // Shrinking a buffer nobody else holds keeps its memory; the worker shares it as it is.
    buffer.truncate(_filled);
    _hasher.add(buffer);
    _filled = 0;
    _current = (_current + 1) % _buffers.size();
}

void TransferFileSink::close()
{
    if (!_file.isOpen())
        return;
    _flush();
    const bool flushed = _file.flush();
    _file.close();
    if (!flushed || _file.error() != QFileDevice::NoError)
        throw TransferFileException(
            QStringLiteral("Cannot finish the received file: %1").arg(_file.errorString()));
    _hasher.finish();
}

SharedFuture<QString> TransferFileSink::digest()
{
    return _hasher.finish();
}

void TransferFileSink::closeQuietly() noexcept
{
    _hasher.stop();
    _file.close();
}

void TransferFileSink::discard() noexcept
{
    closeQuietly();
    QFile::remove(_path);
}

} // namespace paxlume
