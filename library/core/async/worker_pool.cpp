/*
 * Builds a thread pool and makes the application object its parent, at once on the application's
 * thread or by a queued call from another one.
 */
#include "core/async/worker_pool.h"

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>

namespace paxlume {

QThreadPool *newApplicationThreadPool(int maxThreadCount)
{
    auto *pool = new QThreadPool();
    pool->setMaxThreadCount(maxThreadCount);
    QCoreApplication *const application = QCoreApplication::instance();
    if (!application)
        return pool;
    if (QThread::currentThread() == application->thread()) {
        pool->setParent(application);
    } else {
        // An object takes a parent only on the parent's thread.
        pool->moveToThread(application->thread());
        // Queued, so that setParent runs on the application's thread; the caller may get the pool
        // before it has its parent.
        QMetaObject::invokeMethod(
            application, [pool, application] { pool->setParent(application); },
            Qt::QueuedConnection);
    }
    return pool;
}

} // namespace paxlume
