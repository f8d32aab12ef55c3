// A second X client that owns the clipboard, as another application would: it reads one command
// per line on standard input, sets the clipboard and answers "ok" once it owns it.
//   text <base64 of UTF-8>   plain text
//   image                    a PNG image and no text
//   quit

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QSocketNotifier>

#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv)
{
    QGuiApplication application(argc, argv);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &application, [&] {
        char buffer[4096];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            QGuiApplication::quit();
            return;
        }
        pending.append(buffer, got);
        for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
            const QByteArray line = pending.left(end);
            pending.remove(0, end + 1);
            if (line == "quit") {
                QGuiApplication::quit();
                return;
            }
            auto *data = new QMimeData;
            if (line.startsWith("text "))
                data->setText(QString::fromUtf8(QByteArray::fromBase64(line.mid(5))));
            else if (line == "image")
                data->setImageData(QImage(4, 4, QImage::Format_RGB32));
            QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
            std::fputs("ok\n", stdout);
            std::fflush(stdout);
        }
    });
    return application.exec();
}
