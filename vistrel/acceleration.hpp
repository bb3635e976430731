#pragma once
// Compute acceleration services (the environment of the analysis libraries for now).

namespace vistrel::acceleration {

// Sets PYTORCH_ENABLE_MPS_FALLBACK=1 and OPENBLAS_NUM_THREADS=1 unless the user set them,
// before any component loads the tensor or linear-algebra libraries.
void preparer_torch();

}  // namespace vistrel::acceleration
