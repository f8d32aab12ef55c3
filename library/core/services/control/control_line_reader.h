#pragma once

// The control channel's incremental line reader: strict UTF-8 in, one line per frame out.
//
// Wire rules: a line ends at LF, CR LF or a lone CR; a CR that ends one read and an LF that starts
// the next are one line end, not an empty line. Every line, also an empty one, is a frame. A last
// non-empty line without a line break is delivered when the stream ends. A malformed UTF-8
// sequence (overlong forms, surrogates, code points above U+10FFFF, a sequence cut by the end of
// the stream) and a line longer than the limit end the stream. The limit counts the bytes of one
// line without its line break and is checked before anything beyond it is buffered.

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

namespace paxlume {

class ControlLineReader {
public:
    enum class Status {
        line, // one complete line is ready in takeLine()
        needMore, // the input was used up without finishing a line
        malformedUtf8, // the stream is not UTF-8; the reader is spent
        lineTooLong, // a line passed the limit; the reader is spent
    };

    struct Step {
        Status status;
        qsizetype consumed; // bytes of the input that this step used
    };

    explicit ControlLineReader(qsizetype lineLimit)
        : _lineLimit(lineLimit)
    {
    }

    // Applies to the line being read and every later one.
    void setLineLimit(qsizetype lineLimit) { _lineLimit = lineLimit; }
    qsizetype lineLimit() const { return _lineLimit; }

    // Reads `input` up to the end of the first line it completes. The caller passes the rest of
    // the input again after taking the line.
    Step next(QByteArrayView input);

    // The line that the last Status::line step completed, without its line break.
    QByteArray takeLine();

    // At the end of the stream: the unterminated last line when it is not empty, nothing when
    // there is none, or a failure status when the stream ended inside a UTF-8 sequence.
    struct Finish {
        Status status; // line, needMore (nothing left) or malformedUtf8
        QByteArray line;
    };
    Finish finish();

    bool isSpent() const { return _failure.has_value(); }

private:
    bool _acceptUtf8Byte(unsigned char byte);

    qsizetype _lineLimit;
    QByteArray _partial;
    QByteArray _ready;
    bool _skipLeadingLineFeed = false;
    std::optional<Status> _failure;
    // UTF-8 validation state across reads: continuation bytes still expected and the range the
    // next one must fall in (narrower than 0x80..0xBF right after some lead bytes).
    int _continuationsLeft = 0;
    unsigned char _nextLow = 0x80;
    unsigned char _nextHigh = 0xBF;
};

} // namespace paxlume
