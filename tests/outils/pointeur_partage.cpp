// One thread replaces a shared pointer 20000 times while another reads it; under
// ThreadSanitizer the reports go to standard error.
//   pointeur_partage atomique   std::atomic<std::shared_ptr>: this libstdc++'s load releases its
//                               lock bit with a relaxed order, so the next store's swap is
//                               reported against it, with frames inlined into the caller's
//   pointeur_partage verrou     PointeurPartage (vistrel/commun/partage.hpp): none
// Prints 1 once the reader saw a value; exits 2 on a wrong argument. Run by hand in
// build-tsan/tests/outils/, or by tests_commun's PointeurPartage.* under ThreadSanitizer.
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "vistrel/commun/partage.hpp"

namespace {

template <class P>
void tourner() {
    P p{std::make_shared<const std::string>("0")};
    std::atomic<bool> pret{false}, fin{false};
    std::thread lecteur([&] {
        bool vu = !p.load()->empty();
        pret.store(true);
        while (!fin.load()) vu |= !p.load()->empty();
        std::printf("%d\n", vu ? 1 : 0);
    });
    while (!pret.load()) std::this_thread::yield();
    for (int i = 1; i <= 20000; ++i) p.store(std::make_shared<const std::string>(std::to_string(i)));
    fin.store(true);
    lecteur.join();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string mode = argv[1];
    if (mode == "atomique") {
        tourner<std::atomic<std::shared_ptr<const std::string>>>();
    } else if (mode == "verrou") {
        tourner<vistrel::PointeurPartage<const std::string>>();
    } else {
        return 2;
    }
    return 0;
}
