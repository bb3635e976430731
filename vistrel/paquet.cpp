#include "vistrel/paquet.hpp"

#include <mutex>

#include "vistrel/acceleration.hpp"

namespace vistrel {

void initialiser_paquet() {
    static std::once_flag une_fois;
    std::call_once(une_fois, [] {
        acceleration::preparer_torch();
        acceleration::installer_parallelisme_opencv();
    });
}

}  // namespace vistrel
