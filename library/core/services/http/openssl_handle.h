#pragma once

// OpenSSL handles owned by std::unique_ptr with their free function, so that no early return or
// exception leaks one.

#include "core/c_handle.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace paxlume {

// OPENSSL_free is a macro; this gives it an address.
inline void openSslFree(void *memory)
{
    OPENSSL_free(memory);
}

using BioHandle = CHandle<BIO, BIO_free_all>;
using BignumHandle = CHandle<BIGNUM, BN_free>;
using PkeyHandle = CHandle<EVP_PKEY, EVP_PKEY_free>;
using PkeyContextHandle = CHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using DigestContextHandle = CHandle<EVP_MD_CTX, EVP_MD_CTX_free>;
using X509Handle = CHandle<X509, X509_free>;
using X509NameHandle = CHandle<X509_NAME, X509_NAME_free>;
using Asn1IntegerHandle = CHandle<ASN1_INTEGER, ASN1_INTEGER_free>;
using Pkcs8Handle = CHandle<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
// Bytes that OpenSSL allocated for the caller (i2d_* output, BN_bn2dec text).
using OpenSslBytesHandle = CHandle<unsigned char, openSslFree>;

} // namespace paxlume
