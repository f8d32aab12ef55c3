/*
 * Puts counts, labels, sizes and messages into the placeholders of the text constants. Numbers are
 * made into strings first, because the arg() call that takes several values at once accepts only
 * strings.
 */
#include "features/history/presentation/history_texts.h"

namespace paxlume {

namespace history_texts {

namespace {

// One pass over the pattern, so a "%2" inside a peer's label or file name stays as it is.
QString fill(const char *pattern, const QString &a)
{
    return QString::fromUtf8(pattern).arg(a);
}

QString fill(const char *pattern, const QString &a, const QString &b)
{
    // With a = "%2" and b = "x", the pattern "%1 of %2" gives "%2 of x". Two chained arg() calls
    // would give "x of x".
    return QString::fromUtf8(pattern).arg(a, b);
}

} // namespace

QString clipboardReceivedSubtitle(const QString &sourceLabel)
{
    return fill(kClipboardReceivedSubtitle, sourceLabel);
}

QString filesCount(qsizetype count)
{
    return fill(kFilesCount, QString::number(count));
}

QString partialSaveCancelled(qsizetype saved, qsizetype count)
{
    return fill(kPartialSaveCancelled, QString::number(saved), QString::number(count));
}

QString partialSaveIncomplete(qsizetype saved, qsizetype count)
{
    return fill(kPartialSaveIncomplete, QString::number(saved), QString::number(count));
}

QString partialSaveFailed(
    qsizetype saved, qsizetype count, const QString &fileName, const QString &message)
{
    // File name and message are free text, so all four values go in at once here too.
    return QString::fromUtf8(kPartialSaveFailed)
        .arg(QString::number(saved), QString::number(count), fileName, message);
}

QString filesNeedAttention(qsizetype count)
{
    return fill(kFilesNeedAttention, QString::number(count));
}

QString progressOf(const QString &done, const QString &size)
{
    return fill(kProgressOf, done, size);
}

} // namespace history_texts

} // namespace paxlume
