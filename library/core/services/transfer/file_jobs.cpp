/*
 * Turns blocking POSIX file calls and OpenSSL hashing into coroutines that the event loop can
 * await. A coroutine hands runJob a lambda holding copies of its arguments; the lambda runs on the
 * pool, and its value or exception is posted back to the loop, where the awaiting coroutine
 * resumes. Most helpers report failure by throwing FileOperationException with the errno, and
 * Descriptor closes open files while that exception unwinds. New files are created exclusively
 * before the cleanup handler is entered, so removing a half-written file cannot hit an entry that
 * was there before. The listing, rename and existence checks run directly on the calling thread.
 */
#include "core/services/transfer/file_jobs.h"

#include "core/async/shared_future.h"
#include "core/async/worker_pool.h"
#include "core/services/http/openssl_handle.h"

#include <QFile>
#include <QThreadPool>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>

namespace paxlume {

FileOperationException::FileOperationException(QString message, int osError)
    : SyncExceptionOf(std::move(message))
    , _osError(osError)
{
}

namespace file_jobs {

namespace {

// Two jobs at a time: a hash and a copy can overlap, and more would only compete for one disk.
constexpr int kPoolThreads = 2;

// Created on first use; a function-local static is initialised once even when several threads
// arrive together.
QThreadPool &pool()
{
    static QThreadPool *const instance = newApplicationThreadPool(kPoolThreads);
    return *instance;
}

// Takes the error as an argument because a later library call may overwrite errno. A missing file
// opened for reading gives a text such as "Unable to open the file: No such file or directory",
// with osError set to ENOENT.
[[noreturn]] void failWithErrno(const QString &what, int error)
{
    throw FileOperationException(
        QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(error))), error);
}

// The result is usually a temporary: its constData() is valid until the end of the full
// expression, so keep the QByteArray in a variable when the pointer is needed longer, as
// renameNoReplace does.
QByteArray nativePath(const QString &path)
{
    return QFile::encodeName(path);
}

// An open file descriptor, closed on every way out.
class Descriptor {
public:
    explicit Descriptor(int fd)
        : _fd(fd)
    {
    }
    // The source is left with -1, which its destructor skips, so one object at a time owns the
    // descriptor.
    Descriptor(Descriptor &&other) noexcept
        : _fd(std::exchange(other._fd, -1))
    {
    }
    // A copy would close the same number twice, and by the second close that number may belong to
    // another file.
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    Descriptor &operator=(Descriptor &&) = delete;
    ~Descriptor()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    int get() const { return _fd; }
    // Closes now and reports a failed close (a delayed write error).
    int close()
    {
        // The member becomes -1 before the result is known, so the destructor does not close again
        // even when this close failed.
        const int result = ::close(std::exchange(_fd, -1));
        return result == 0 ? 0 : errno;
    }

private:
    int _fd = -1;
};

Descriptor openForReading(const QString &path)
{
    Descriptor file(::open(nativePath(path).constData(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        failWithErrno(QStringLiteral("Unable to open the file"), errno);
    return file;
}

// Creates `path` for writing; fails with EEXIST when anything is there, a link included.
Descriptor createExclusively(const QString &path)
{
    // O_EXCL makes the check and the creation one step, so no other process can slip an entry in
    // between. The mode 0666 is narrowed by the process umask.
    Descriptor file(::open(
        nativePath(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (file.get() < 0)
        failWithErrno(QStringLiteral("Unable to create the file"), errno);
    return file;
}

// May give fewer bytes than asked for; 0 means the end of the file. A read interrupted by a signal
// is repeated.
qint64 readSome(int fd, char *buffer, qint64 size)
{
    while (true) {
        const ssize_t count = ::read(fd, buffer, std::size_t(size));
        if (count >= 0)
            return qint64(count);
        if (errno != EINTR)
            failWithErrno(QStringLiteral("Unable to read the file"), errno);
    }
}

// A single write may take only part of the data, so the loop goes on from where it stopped: if
// 300,000 of 1,048,576 bytes are taken, the next call offers the remaining 748,576.
void writeAll(int fd, const char *bytes, qint64 size)
{
    while (size > 0) {
        const ssize_t count = ::write(fd, bytes, std::size_t(size));
        if (count < 0) {
            if (errno == EINTR)
                continue;
            failWithErrno(QStringLiteral("Unable to write the file"), errno);
        }
        bytes += count;
        size -= count;
    }
}

// Good for one digest: add the pieces in file order, then call hex once. hex finalises the
// context, so nothing may be added afterwards.
class Sha256 {
public:
    Sha256()
        : _context(EVP_MD_CTX_new())
    {
        if (!_context || EVP_DigestInit_ex(_context.get(), EVP_sha256(), nullptr) != 1)
            throw FileOperationException(QStringLiteral("Unable to start SHA-256."));
    }
    void add(const char *bytes, qint64 size)
    {
        if (EVP_DigestUpdate(_context.get(), bytes, std::size_t(size)) != 1)
            throw FileOperationException(QStringLiteral("Unable to compute SHA-256."));
    }
    QString hex()
    {
        // Sized for the largest digest OpenSSL has; length tells how much was filled, which is 32
        // bytes for SHA-256 and so 64 hexadecimal characters.
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(_context.get(), digest.data(), &length) != 1)
            throw FileOperationException(QStringLiteral("Unable to compute SHA-256."));
        return QString::fromLatin1(
            QByteArray(reinterpret_cast<const char *>(digest.data()), qsizetype(length)).toHex());
    }

private:
    DigestContextHandle _context;
};

// Read-and-write copies go through a buffer that stays in the CPU's cache: measured against
// 1 MiB, copying 1 GiB from a tmpfs onto a disk took about a third less time.
constexpr qint64 kCopyBufferBytes = 128 * 1024;

// Streams the rest of `source` into `destination` by read and write.
void copyByReading(int source, int destination)
{
    // May stay uninitialised because only the count bytes just read are passed on to writeAll.
    QByteArray buffer(qsizetype(kCopyBufferBytes), Qt::Uninitialized);
    while (true) {
        const qint64 count = readSome(source, buffer.data(), buffer.size());
        if (count == 0)
            return;
        writeAll(destination, buffer.constData(), count);
    }
}

// Lets the kernel copy (no user buffer, reflinks where the file system has them); falls back
// to reading and writing where it cannot, before it has copied anything.
void copyContent(int source, int destination)
{
    bool copiedAny = false;
    while (true) {
        // With null offsets the kernel uses and advances the positions of both descriptors, so
        // each round continues after the last. A file of 2.5 MiB may go in rounds of 1, 1 and 0.5
        // MiB, and then a 0 ends the loop.
        const ssize_t count
            = ::copy_file_range(source, nullptr, destination, nullptr, std::size_t(kChunkBytes), 0);
        if (count > 0) {
            copiedAny = true;
            continue;
        }
        if (count == 0)
            return;
        if (errno == EINTR)
            continue;
        const bool unsupported = errno == EXDEV || errno == EINVAL || errno == ENOSYS
            || errno == EOPNOTSUPP || errno == EBADF;
        // While nothing has been copied, both positions are still where they started, so the
        // fallback copies the whole content. After some progress the same error codes count as a
        // real failure.
        if (unsupported && !copiedAny) {
            copyByReading(source, destination);
            return;
        }
        failWithErrno(QStringLiteral("Unable to copy the file"), errno);
    }
}

// Runs `work` on the pool; its value or failure is posted back to the calling thread's loop.
template <typename T>
SharedFuture<T> runJob(std::function<T()> work)
{
    Completer<T> completer;
    SharedFuture<T> future = completer.future();
    // Settled only on the loop thread: the worker moves its one reference out before it posts.
    auto held = std::make_shared<Completer<T>>(std::move(completer));
    // LoopHandle::current() is evaluated here, on the calling thread, when the lambda is built.
    // Inside the body it would run on the worker and no longer name the caller's loop.
    pool().start([work = std::move(work), held, loop = LoopHandle::current()]() mutable {
        std::variant<detail::FutureValue<T>, std::exception_ptr> outcome;
        try {
            if constexpr (std::is_void_v<T>) {
                work();
                outcome = std::monostate {};
            } else {
                outcome = work();
            }
        } catch (...) {
            // Nothing may escape the pool's thread, so any exception is stored and travels to the
            // loop as the outcome.
            outcome = std::current_exception();
        }
        // Destroys what the work captured on the worker, before the outcome is posted and the
        // caller can continue.
        work = nullptr;
        loop.post([held = std::move(held), outcome = std::move(outcome)]() mutable {
            if (auto *failure = std::get_if<std::exception_ptr>(&outcome)) {
                held->fail(*failure);
            } else if constexpr (std::is_void_v<T>) {
                held->complete();
            } else {
                held->complete(std::move(std::get<0>(outcome)));
            }
        });
    });
    return future;
}

// Copies on the calling (worker) thread.
void copyNow(const QString &source, const QString &destination)
{
    Descriptor input = openForReading(source);
    Descriptor output = createExclusively(destination);
    // Entered after createExclusively succeeded: when the destination already exists, that call
    // throws outside this block and the existing entry is not unlinked.
    try {
        copyContent(input.get(), output.get());
        // Closed explicitly inside the block, so that an error reported at close also removes the
        // copy and reaches the caller.
        if (const int error = output.close())
            failWithErrno(QStringLiteral("Unable to write the file"), error);
    } catch (...) {
        // Ours: it was created exclusively above.
        ::unlink(nativePath(destination).constData());
        throw;
    }
}

} // namespace

QCoro::Task<QString> hashFile(QString path)
{
    // The path is captured by value because the job can outlive this coroutine and its parameters.
    const SharedFuture<QString> job = runJob<QString>([path] {
        Descriptor file = openForReading(path);
        Sha256 digest;
        QByteArray buffer(qsizetype(kChunkBytes), Qt::Uninitialized);
        while (true) {
            const qint64 count = readSome(file.get(), buffer.data(), buffer.size());
            if (count == 0)
                break;
            digest.add(buffer.constData(), count);
        }
        return digest.hex();
    });
    QString digest = co_await job;
    co_return digest;
}

QCoro::Task<void> copyToNewFile(QString source, QString destination)
{
    const SharedFuture<void> job
        = runJob<void>([source, destination] { copyNow(source, destination); });
    co_await job;
}

QCoro::Task<void> moveByCopy(QString source, QString destination)
{
    // The source is unlinked after copyNow has returned, which means the copy was written and
    // closed without error. If copyNow throws, the source stays as it was.
    const SharedFuture<void> job = runJob<void>([source, destination] {
        copyNow(source, destination);
        ::unlink(nativePath(source).constData());
    });
    co_await job;
}

QCoro::Task<int> removeFile(QString path)
{
    // errno belongs to the thread that made the call, so it is read on the worker and carried back
    // as the job's value. A missing file gives ENOENT as a result, not an exception.
    const SharedFuture<int> job
        = runJob<int>([path] { return ::unlink(nativePath(path).constData()) == 0 ? 0 : errno; });
    const int error = co_await job;
    co_return error;
}

QCoro::Task<QString> writeNewFile(QString destination, QByteArray bytes)
{
    const SharedFuture<QString> job = runJob<QString>([destination, bytes] {
        Descriptor output = createExclusively(destination);
        try {
            // For 2.5 MiB the offsets are 0, 1 MiB and 2 MiB, and the last piece is 0.5 MiB. Empty
            // input skips the loop and leaves an empty file.
            for (qint64 offset = 0; offset < bytes.size(); offset += kChunkBytes)
                writeAll(output.get(), bytes.constData() + offset,
                    std::min<qint64>(kChunkBytes, bytes.size() - offset));
            if (const int error = output.close())
                failWithErrno(QStringLiteral("Unable to write the file"), error);
        } catch (...) {
            ::unlink(nativePath(destination).constData());
            throw;
        }
        // Computed from the bytes in memory; the file is not read back.
        Sha256 digest;
        digest.add(bytes.constData(), bytes.size());
        return digest.hex();
    });
    QString digest = co_await job;
    co_return digest;
}

QList<ListedFile> listRegularFilesNow(const QString &folder)
{
    namespace fs = std::filesystem;
    const fs::path root(nativePath(folder).toStdString());
    QList<ListedFile> files;
    std::error_code error;
    // With no options set, linked folders are not entered and a folder without read permission is
    // an error, not skipped. The error code overload reports through error, which the loop checks
    // before using the iterator.
    fs::recursive_directory_iterator entries(root, fs::directory_options::none, error);
    const fs::recursive_directory_iterator end;
    while (!error && entries != end) {
        // symlink_status: a link is a link, never what it points to.
        const fs::file_status status = entries->symlink_status(error);
        if (error)
            break;
        if (fs::is_regular_file(status)) {
            // Below the root /a, the entry /a/b/c.txt becomes b/c.txt.
            const fs::path relative = entries->path().lexically_relative(root);
            files.append(ListedFile {QFile::decodeName(entries->path().c_str()),
                QFile::decodeName(relative.generic_string().c_str())});
        }
        // A failure here ends the loop through the error test in its condition, and the exception
        // below discards the partial list.
        entries.increment(error);
    }
    if (error) {
        throw FileOperationException(
            QStringLiteral("Unable to list %1: %2")
                .arg(folder, QString::fromLocal8Bit(error.message().c_str())),
            error.value());
    }
    // Directory order is unspecified, so sorting makes the result repeatable. Upper case comes
    // before lower case: "B.txt" precedes "a.txt".
    std::sort(files.begin(), files.end(), [](const ListedFile &left, const ListedFile &right) {
        return left.relativePath < right.relativePath;
    });
    return files;
}

QCoro::Task<QList<ListedFile>> listRegularFiles(QString folder)
{
    const SharedFuture<QList<ListedFile>> job
        = runJob<QList<ListedFile>>([folder] { return listRegularFilesNow(folder); });
    QList<ListedFile> files = co_await job;
    co_return files;
}

void renameNoReplace(const QString &source, const QString &destination)
{
    const QByteArray from = nativePath(source);
    const QByteArray to = nativePath(destination);
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return;
    // EINVAL and ENOSYS lead to the fallback below; any other code, EEXIST for a taken destination
    // included, is thrown to the caller.
    const int error = errno;
    if (error != EINVAL && error != ENOSYS)
        failWithErrno(QStringLiteral("Unable to move the file"), error);
    // A file system without RENAME_NOREPLACE: a hard link never replaces either.
    if (::link(from.constData(), to.constData()) != 0)
        failWithErrno(QStringLiteral("Unable to move the file"), errno);
    ::unlink(from.constData());
}

// Any failure of lstat counts as absent. The answer can be outdated by the time it is used, so
// creating or renaming still relies on the exclusive calls above.
bool entryExists(const QString &path)
{
    struct stat status { };
    return ::lstat(nativePath(path).constData(), &status) == 0;
}

QCoro::Task<void> runOnWorker(std::function<void()> work)
{
    // An exception thrown by the work is caught in runJob and fails this future, so it surfaces at
    // the co_await.
    const SharedFuture<void> job = runJob<void>(std::move(work));
    co_await job;
}

int activeJobs()
{
    return pool().activeThreadCount();
}

} // namespace file_jobs

} // namespace paxlume
