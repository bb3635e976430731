#pragma once
// A file's SHA-256 in lower-case hexadecimal, computed by another route of the library than the
// engine's, to check the names thumbnails are stored under.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace essai_empreinte {

inline std::string sha256_fichier(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    const std::string octets = s.str();
    unsigned char d[EVP_MAX_MD_SIZE];
    size_t n = 0;
    EXPECT_EQ(EVP_Q_digest(nullptr, "SHA256", nullptr, octets.data(), octets.size(), d, &n), 1);
    std::string t;
    char c[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(c, sizeof c, "%02x", d[i]);
        t += c;
    }
    return t;
}

}  // namespace essai_empreinte
