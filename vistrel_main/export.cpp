// The one symbol the engine library exports.
#include "vistrel_main/main.hpp"

extern "C" __attribute__((visibility("default"))) int vistrel_main_entree(int argc, char** argv) {
    return vistrel_main::entree(argc, argv);
}
