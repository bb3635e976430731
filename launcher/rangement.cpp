// vistrel_layout: the tidy-up of an older source checkout and the display of its technical
// entries, run on their own.
#include <string>
#include <vector>

#include "vistrel_layout/rangement.hpp"

int main(int argc, char** argv) {
    return vistrel_layout::programme_rangement(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
