#include "vistrel/acceleration.hpp"

#include <cstdlib>

namespace vistrel::acceleration {

void preparer_torch() {
    // overwrite = 0: a value chosen by the user wins.
    ::setenv("PYTORCH_ENABLE_MPS_FALLBACK", "1", 0);
    ::setenv("OPENBLAS_NUM_THREADS", "1", 0);
}

}  // namespace vistrel::acceleration
