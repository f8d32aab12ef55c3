#pragma once

#include <QList>
#include <QString>

#include <exception>
#include <typeinfo>
#include <utility>
#include <vector>

namespace paxlume {

struct StackFrame {
    quintptr address = 0;
    QString function; // demangled symbol name; empty when the symbol is not exported
    QString module; // file name of the executable or library, without its folder
};

// A call stack kept as return addresses. Names are looked up only when a trace is read (a crash
// report is built), because traces are captured wherever errors are thrown and most are never read.
class StackTrace {
public:
    StackTrace() = default;

    // The calling function's stack, leaving out `skip` further frames above the caller.
    static StackTrace capture(int skip = 0);

    bool isEmpty() const { return _addresses.empty(); }
    qsizetype size() const { return qsizetype(_addresses.size()); }

    // Innermost frame (the capturing function) first.
    QList<StackFrame> frames() const;

private:
    std::vector<quintptr> _addresses;
};

// Carried by an exception thrown through throwWithStackTrace: the stack of the throw and the type
// that was thrown (the dynamic type is the WithStackTrace wrapper).
class StackTraceCarrier {
public:
    StackTraceCarrier(StackTrace trace, const std::type_info &thrownType)
        : _trace(std::move(trace))
        , _thrownType(&thrownType)
    {
    }
    virtual ~StackTraceCarrier() = default;

    const StackTrace &stackTrace() const { return _trace; }
    const std::type_info &thrownType() const { return *_thrownType; }

private:
    StackTrace _trace;
    const std::type_info *_thrownType;
};

template <class E>
class WithStackTrace final : public E, public StackTraceCarrier {
public:
    WithStackTrace(E error, StackTrace trace)
        : E(std::move(error))
        , StackTraceCarrier(std::move(trace), typeid(E))
    {
    }
};

// Throws `error` with the stack of this call attached; `catch (const E &)` still catches it and
// diagnostics read the stack back with describeError.
template <class E>
[[noreturn]] void throwWithStackTrace(E error)
{
    throw WithStackTrace<E>(std::move(error), StackTrace::capture(1));
}

// What a crash report and an analytics event need of a caught failure.
struct ErrorDescription {
    QString typeName; // demangled name of the thrown type, "unknown" when it cannot be told
    QString message; // what() of a std::exception, else empty
    StackTrace stackTrace;
};

ErrorDescription describeError(const std::exception_ptr &error);

// The debug-log form of a failure: its text, then the stack of its throw (when it carries one),
// one frame a line.
QString failureWithStack(const std::exception_ptr &failure);

} // namespace paxlume
