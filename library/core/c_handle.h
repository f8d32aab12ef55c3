#pragma once

// A handle of a C library owned by std::unique_ptr together with the library's free function, so
// that no early return or exception leaks it: CHandle<X509, X509_free>,
// CHandle<AvahiClient, avahi_client_free>, CHandle<GError, g_error_free>. The free function is
// called only for a non-null handle.

#include <memory>

namespace paxlume {

template <auto FreeFunction>
struct CHandleDeleter {
    template <class T>
    void operator()(T *handle) const
    {
        FreeFunction(handle);
    }
};

template <class T, auto FreeFunction>
using CHandle = std::unique_ptr<T, CHandleDeleter<FreeFunction>>;

} // namespace paxlume
