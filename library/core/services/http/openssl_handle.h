#pragma once

// OpenSSL handles owned by std::unique_ptr with their free function, so that no early return or
// exception leaks one.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace paxlume {

template <auto FreeFunction>
struct OpenSslDeleter {
    template <class T>
    void operator()(T *handle) const
    {
        FreeFunction(handle);
    }
};

template <class T, auto FreeFunction>
using OpenSslHandle = std::unique_ptr<T, OpenSslDeleter<FreeFunction>>;

using BioHandle = OpenSslHandle<BIO, BIO_free_all>;
using BignumHandle = OpenSslHandle<BIGNUM, BN_free>;
using PkeyHandle = OpenSslHandle<EVP_PKEY, EVP_PKEY_free>;
using PkeyContextHandle = OpenSslHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using X509Handle = OpenSslHandle<X509, X509_free>;
using X509NameHandle = OpenSslHandle<X509_NAME, X509_NAME_free>;
using Asn1IntegerHandle = OpenSslHandle<ASN1_INTEGER, ASN1_INTEGER_free>;
using Pkcs8Handle = OpenSslHandle<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;

} // namespace paxlume
