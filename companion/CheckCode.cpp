/*
 * Hashes the user name followed by the salt with MD5 through OpenSSL's EVP_Digest and writes the
 * digest as lower-case hex, two digits per byte, most significant nibble first.
 */
#include "companion/CheckCode.h"

#include <openssl/evp.h>

namespace plexon::companion {

std::string MakeCheckCode(std::string_view userName, std::string_view salt) {
    std::string text(userName);
    text += salt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr) != 1)
        return {};
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 0xF];
    }
    return hex;
}

}  // namespace plexon::companion
