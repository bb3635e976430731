// Two threads take turns at a lock that each takes with a timed wait, and add to a counter it
// guards; under ThreadSanitizer the reports go to standard error.
//   attente_minutee pour        std::timed_mutex::try_lock_for: this libstdc++ turns it into
//                               pthread_mutex_clocklock, which GCC 12's ThreadSanitizer does not
//                               intercept: it never sees the lock taken, so it reports an unlock
//                               of an unlocked mutex and a race on the counter
//   attente_minutee jusqua      try_lock_until on the system clock: pthread_mutex_timedlock, seen
//   attente_minutee condition   a flag under a std::mutex with a timed wait on a condition
//                               variable (pthread_cond_clockwait, seen), as the sound library's
//                               lock waits
// Prints the counter; exits 2 on a wrong argument. Run by hand in build-tsan/tests/outils/, or
// by tests_audio's Attentes.* under ThreadSanitizer.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr int TOURS = 2000;
constexpr auto ATTENTE = std::chrono::milliseconds(20);

class Condition {
public:
    void lock() {
        std::unique_lock<std::mutex> l(m_);
        while (pris_) libre_.wait_for(l, ATTENTE);
        pris_ = true;
    }
    void unlock() {
        {
            std::lock_guard<std::mutex> l(m_);
            pris_ = false;
        }
        libre_.notify_one();
    }

private:
    std::mutex m_;
    std::condition_variable libre_;
    bool pris_ = false;
};

template <class Prendre, class Rendre>
long tourner(Prendre prendre, Rendre rendre) {
    long compteur = 0;
    const auto corps = [&] {
        for (int i = 0; i < TOURS; ++i) {
            prendre();
            ++compteur;
            rendre();
        }
    };
    std::thread a(corps), b(corps);
    a.join();
    b.join();
    return compteur;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string mode = argv[1];
    long n = 0;
    if (mode == "pour" || mode == "jusqua") {
        std::timed_mutex m;
        const bool pour = mode == "pour";
        n = tourner(
            [&] {
                while (!(pour ? m.try_lock_for(ATTENTE) : m.try_lock_until(std::chrono::system_clock::now() + ATTENTE))) {
                }
            },
            [&] { m.unlock(); });
    } else if (mode == "condition") {
        Condition c;
        n = tourner([&] { c.lock(); }, [&] { c.unlock(); });
    } else {
        return 2;
    }
    std::printf("%ld\n", n);
    return 0;
}
