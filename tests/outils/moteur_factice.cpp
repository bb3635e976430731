// A stand-in engine library: returns 7 + the number of arguments.
extern "C" __attribute__((visibility("default"))) int vistrel_main_entree(int argc, char**) { return 7 + argc - 1; }
