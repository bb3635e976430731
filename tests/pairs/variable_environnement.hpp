#pragma once
// An environment variable set (or removed, with nullptr) for a test's life, then put back.
#include <cstdlib>
#include <optional>
#include <string>

namespace essai {

class Variable {
public:
    Variable(const char* nom, const char* valeur) : nom_(nom) {
        if (const char* v = std::getenv(nom)) ancienne_ = v;
        if (valeur) ::setenv(nom, valeur, 1);
        else ::unsetenv(nom);
    }
    ~Variable() {
        if (ancienne_) ::setenv(nom_, ancienne_->c_str(), 1);
        else ::unsetenv(nom_);
    }
    Variable(const Variable&) = delete;
    Variable& operator=(const Variable&) = delete;

private:
    const char* nom_;
    std::optional<std::string> ancienne_;
};

}  // namespace essai
