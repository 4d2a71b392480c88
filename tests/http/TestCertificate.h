// A TLS server context with a freshly made self-signed certificate for 127.0.0.1, which no
// certificate store trusts.
#pragma once

#include <openssl/ssl.h>

#include <memory>

namespace plexon::test {

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtx = std::unique_ptr<SSL_CTX, SslCtxFree>;

// Throws when OpenSSL fails (a broken test setup, not a result).
SslCtx MakeSelfSignedServerContext();

}  // namespace plexon::test
