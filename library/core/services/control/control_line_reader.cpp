/*
 * Splits a byte stream into lines and validates it as UTF-8, however the input is cut into reads.
 * next() scans to a line break, moves the finished line to _ready and reports the bytes used; the
 * caller takes the line and passes the remainder again. An unfinished line waits in _partial. Once
 * _failure is set, next() and finish() only repeat it.
 */
#include "core/services/control/control_line_reader.h"

#include <utility>

namespace paxlume {

ControlLineReader::Step ControlLineReader::next(QByteArrayView input)
{
    if (_failure)
        return {*_failure, 0};

    const qsizetype size = input.size();
    qsizetype index = 0;
    // With the reads "a\r" and "\nb", the first step delivers "a" and sets the flag, and here the
    // LF is passed over. An empty read leaves the flag set.
    if (_skipLeadingLineFeed && size > 0) {
        _skipLeadingLineFeed = false;
        if (input[0] == '\n')
            index = 1;
    }

    const qsizetype start = index;
    for (; index < size; ++index) {
        const auto byte = static_cast<unsigned char>(input[index]);
        // A break byte inside an unfinished sequence is no line end: it falls through to the check
        // below and fails as malformed.
        if (_continuationsLeft == 0 && (byte == '\n' || byte == '\r')) {
            _partial.append(input.sliced(start, index - start));
            _ready = std::exchange(_partial, QByteArray());
            qsizetype consumed = index + 1;
            if (byte == '\r') {
                if (consumed < size) {
                    if (input[consumed] == '\n')
                        ++consumed;
                } else {
                    _skipLeadingLineFeed = true;
                }
            }
            return {Status::line, consumed};
        }
        if (!_acceptUtf8Byte(byte)) {
            _failure = Status::malformedUtf8;
            return {Status::malformedUtf8, index};
        }
        // Counts the current byte before it is stored. With a limit of 4 and 3 bytes in _partial,
        // one more byte gives 4 and passes, the next gives 5 and fails.
        if (_partial.size() + (index - start) + 1 > _lineLimit) {
            _failure = Status::lineTooLong;
            return {Status::lineTooLong, index};
        }
    }
    _partial.append(input.sliced(start, size - start));
    return {Status::needMore, size};
}

QByteArray ControlLineReader::takeLine()
{
    return std::exchange(_ready, QByteArray());
}

ControlLineReader::Finish ControlLineReader::finish()
{
    if (_failure)
        return {*_failure, {}};
    if (_continuationsLeft > 0) {
        _failure = Status::malformedUtf8;
        return {Status::malformedUtf8, {}};
    }
    if (_partial.isEmpty())
        return {Status::needMore, {}};
    return {Status::line, std::exchange(_partial, QByteArray())};
}

bool ControlLineReader::_acceptUtf8Byte(unsigned char byte)
{
    // A narrowed range holds for the second byte only: after E0 it is A0..BF, then it widens to
    // 80..BF for the third.
    if (_continuationsLeft > 0) {
        if (byte < _nextLow || byte > _nextHigh)
            return false;
        --_continuationsLeft;
        _nextLow = 0x80;
        _nextHigh = 0xBF;
        return true;
    }
    if (byte < 0x80)
        return true;
    // Lead bytes per RFC 3629, table 3-7 of the Unicode standard: the ranges of the second byte
    // exclude overlong forms (E0, F0), UTF-16 surrogates (ED) and code points above U+10FFFF (F4).
    if (byte >= 0xC2 && byte <= 0xDF) {
        _continuationsLeft = 1;
    } else if (byte == 0xE0) {
        _continuationsLeft = 2;
        _nextLow = 0xA0;
    } else if ((byte >= 0xE1 && byte <= 0xEC) || byte == 0xEE || byte == 0xEF) {
        _continuationsLeft = 2;
    } else if (byte == 0xED) {
        _continuationsLeft = 2;
        _nextHigh = 0x9F;
    } else if (byte == 0xF0) {
        _continuationsLeft = 3;
        _nextLow = 0x90;
    } else if (byte >= 0xF1 && byte <= 0xF3) {
        _continuationsLeft = 3;
    } else if (byte == 0xF4) {
        _continuationsLeft = 3;
        _nextHigh = 0x8F;
    } else {
        // Reached by 80..C1 and F5..FF, which cannot start a sequence.
        return false;
    }
    return true;
}

} // namespace paxlume
