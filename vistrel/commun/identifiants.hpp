#pragma once
// Random identifiers drawn from the system's random source.
#include <string>

namespace vistrel {

// A fresh random UUID (version 4, RFC 4122 variant) in its canonical lower-case form,
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx". Throws ErreurOS when the system gives no randomness.
std::string uuid4();
// The same, as its 32 hexadecimal digits alone.
std::string uuid4_hex();

}  // namespace vistrel
