/*
 * Records call stacks as bare addresses and turns them, and the exceptions carrying them, into
 * readable text. capture() runs at the throw and only copies addresses; frames() does the symbol
 * lookups later. describeError() rethrows a stored exception to read its type, message and trace,
 * and failureWithStack() adds the resolved frames to the failure's text.
 */
#include "core/services/diagnostics/stack_trace.h"

#include "core/async/spawn.h"

#include <QFileInfo>

#include <boost/stacktrace.hpp>

#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdlib>
#include <memory>

namespace paxlume {

namespace {

// Deep enough for the coroutine and event-loop frames above any throw site in this code.
constexpr std::size_t kMaxCapturedFrames = 64;

QString demangledTypeName(const std::type_info &type)
{
    int status = 0;
    // __cxa_demangle allocates its result with malloc, so the deleter has to be free. If
    // demangling fails, the raw type name is returned instead.
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    return status == 0 && name ? QString::fromUtf8(name.get()) : QString::fromUtf8(type.name());
}

} // namespace

StackTrace StackTrace::capture(int skip)
{
    // One more frame for capture() itself.
    const boost::stacktrace::stacktrace captured(
        std::size_t(qMax(skip, 0)) + 1, kMaxCapturedFrames);
    StackTrace trace;
    trace._addresses.reserve(captured.size());
    for (const auto &frame : captured)
        trace._addresses.push_back(reinterpret_cast<quintptr>(frame.address()));
    return trace;
}

QList<StackFrame> StackTrace::frames() const
{
    QList<StackFrame> frames;
    frames.reserve(size());
    for (const quintptr address : _addresses) {
        const boost::stacktrace::frame frame(reinterpret_cast<const void *>(address));
        StackFrame resolved;
        resolved.address = address;
        resolved.function = QString::fromStdString(frame.name());
        // dladdr returns 0 when no loaded module contains the address. The frame is still
        // appended, with an empty module, so the frame numbers stay true.
        Dl_info info {};
        if (dladdr(reinterpret_cast<const void *>(address), &info) != 0 && info.dli_fname)
            resolved.module = QFileInfo(QString::fromLocal8Bit(info.dli_fname)).fileName();
        frames.append(std::move(resolved));
    }
    return frames;
}

ErrorDescription describeError(const std::exception_ptr &error)
{
    ErrorDescription description;
    description.typeName = QStringLiteral("unknown");
    if (!error)
        return description;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &caught) {
        // WithStackTrace derives from both E and StackTraceCarrier, so this cast crosses from one
        // base to the other. typeid(caught) would name the wrapper, hence thrownType().
        const auto *carrier = dynamic_cast<const StackTraceCarrier *>(&caught);
        description.typeName = demangledTypeName(carrier ? carrier->thrownType() : typeid(caught));
        description.message = QString::fromUtf8(caught.what());
        if (carrier)
            description.stackTrace = carrier->stackTrace();
    } catch (const StackTraceCarrier &carrier) {
        // Reached when the thrown E is not a std::exception: there is no what(), so the message
        // stays empty.
        description.typeName = demangledTypeName(carrier.thrownType());
        description.stackTrace = carrier.stackTrace();
    } catch (...) {
        // Covers types without a common base: a thrown int is described as "int".
        if (const std::type_info *type = abi::__cxa_current_exception_type())
            description.typeName = demangledTypeName(*type);
    }
    return description;
}

QString failureWithStack(const std::exception_ptr &failure)
{
    QString text = describeFailure(failure);
    const QList<StackFrame> frames = describeError(failure).stackTrace.frames();
    for (qsizetype index = 0; index < frames.size(); ++index) {
        const StackFrame &frame = frames.at(index);
        // The name and module go into one arg() call so that a "%3" inside a symbol name is not
        // taken for a placeholder. A frame without a symbol shows its address, 4096 as 0x1000.
        text += QStringLiteral("\n#%1 %2 (%3)")
                    .arg(index)
                    .arg(frame.function.isEmpty() ? QStringLiteral("0x%1").arg(frame.address, 0, 16)
                                                  : frame.function,
                        frame.module);
    }
    return text;
}

} // namespace paxlume
