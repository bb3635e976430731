/*
 * Sends log records to stderr and to a file rotated by size, and writes the stacks of the
 * process's threads to a separate crash log when a fatal signal arrives. _setup_logging() ties it
 * together: the folder first, then the destinations, then the crash handlers, the terminate
 * handler and the FFmpeg callback. Each destination guards its own output with its mutex. The
 * crash path takes no lock and bypasses the logger: its handlers share one descriptor and two
 * atomics, which armer_journal_crash() must have prepared beforehand.
 */
#include "vistrel_main/journalisation.hpp"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>

extern "C" {
#include <libavutil/log.h>
}
#include <opencv2/core/utils/logger.hpp>

#include <cstdarg>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/journal.hpp"
#include "vistrel/commun/secrets.hpp"
#include "vistrel/store.hpp"
#include "vistrel/video/recueil_av.hpp"

namespace vistrel_main {

using namespace vistrel;

// The line is formatted before the lock is taken, so threads wait for each other only during the
// write itself.
void DestinationConsole::emettre(const journal::Enregistrement& e) {
    std::string ligne = journal::formater_ligne(e) + "\n";
    std::lock_guard l(m_);
    std::fwrite(ligne.data(), 1, ligne.size(), stderr);
    std::fflush(stderr);
}

void DestinationConsole::vider() {
    std::lock_guard l(m_);
    std::fflush(stderr);
}

DestinationFichierTournant::DestinationFichierTournant(fs::path chemin, std::uintmax_t max_octets, int copies)
    : chemin_(std::move(chemin)), max_(max_octets), copies_(copies) {
    ouvrir();
    // ouvrir() makes no further system call when the open fails, so errno still tells why.
    if (fd_ < 0) lever_errno(errno, chemin_.string());
}

DestinationFichierTournant::~DestinationFichierTournant() { fermer(); }

// Appends to what an earlier run left and counts its size, so the limit covers the whole file and
// not just this session. Apart from the constructor, the caller holds m_.
void DestinationFichierTournant::ouvrir() {
    fd_ = ::open(chemin_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    taille_ = 0;
    if (fd_ >= 0) {
        struct stat st{};
        if (::fstat(fd_, &st) == 0) taille_ = static_cast<std::uintmax_t>(st.st_size);
    }
}

// Shifts the numbered copies by one and starts a new file; emettre() calls it with m_ held. With
// copies_ = 3, ".3" is removed, ".2" becomes ".3", ".1" becomes ".2" and the current file becomes
// ".1".
void DestinationFichierTournant::tourner() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    auto nom = [&](int i) {
        fs::path p = chemin_;
        p += "." + std::to_string(i);
        return p;
    };
    std::error_code ec;
    fs::remove(nom(copies_), ec);
    // Counts down so that each name is free before it is taken; counting up would rename ".1" over
    // ".2" and lose it.
    for (int i = copies_ - 1; i >= 1; --i) {
        if (fs::exists(nom(i), ec)) fs::rename(nom(i), nom(i + 1), ec);
    }
    if (copies_ > 0) fs::rename(chemin_, nom(1), ec);
    else fs::remove(chemin_, ec);
    ouvrir();
}

void DestinationFichierTournant::emettre(const journal::Enregistrement& e) {
    std::string ligne = journal::formater_ligne(e) + "\n";
    std::lock_guard l(m_);
    if (fd_ < 0) return;
    // Rotates before the write when the line would reach the limit: with max_ = 1000 and 900 bytes
    // present, a line of 100 rotates and one of 99 does not. An empty file never rotates, so a
    // line longer than the limit is still written whole.
    if (taille_ > 0 && taille_ + ligne.size() >= max_) tourner();
    if (fd_ < 0) return;
    std::size_t fait = 0;
    // write() may take only part of the line; the loop resumes after the bytes already accepted.
    while (fait < ligne.size()) {
        ssize_t n = ::write(fd_, ligne.data() + fait, ligne.size() - fait);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // the other destinations still get the line
        }
        fait += static_cast<std::size_t>(n);
    }
    taille_ += fait;
}

void DestinationFichierTournant::vider() {
    std::lock_guard l(m_);
    if (fd_ >= 0) ::fdatasync(fd_);
}

// May be called more than once. Once fd_ is -1, emettre() and vider() do nothing.
void DestinationFichierTournant::fermer() {
    std::lock_guard l(m_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// ---- crash log ----

namespace {

int fd_crash = -1;
// Threads asked for their stack that have not finished writing it: sur_faute() adds,
// sur_signal_piles() subtracts.
std::atomic<int> fils_a_vider{0};
// Set by the first fault and never cleared, so the process dumps its stacks once.
std::atomic<bool> vidage_en_cours{false};
// A function because SIGRTMIN is a value read at run time, not a constant.
int signal_piles() { return SIGRTMIN + 3; }

void ecrire_brut(const char* s) {
    if (fd_crash < 0) return;
    ssize_t r = ::write(fd_crash, s, std::strlen(s));
    (void)r;
}

// Fills the buffer from its end, without allocating: for -42 it places '2', '4', then '-', and
// writes from there. Stopping at i > 1 keeps a place for the sign.
void ecrire_nombre(long v) {
    char tampon[32];
    int i = sizeof tampon - 1;
    tampon[i] = 0;
    bool negatif = v < 0;
    unsigned long u = negatif ? static_cast<unsigned long>(-v) : static_cast<unsigned long>(v);
    do {
        tampon[--i] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u && i > 1);
    if (negatif) tampon[--i] = '-';
    ecrire_brut(tampon + i);
}

// backtrace() walks the stack of its caller, so each thread has to run this itself, for at most 64
// frames.
void ecrire_pile_courante(pid_t tid) {
    ecrire_brut("\nThread ");
    ecrire_nombre(tid);
    const char* nom = nom_fil_signal(tid);
    if (nom) {
        ecrire_brut(" \"");
        ecrire_brut(nom);
        ecrire_brut("\"");
    }
    ecrire_brut(" (most recent call first):\n");
    void* cadres[64];
    int n = ::backtrace(cadres, 64);
    ::backtrace_symbols_fd(cadres, n, fd_crash);
}

extern "C" void sur_signal_piles(int) {
    int e = errno;
    ecrire_pile_courante(static_cast<pid_t>(::syscall(SYS_gettid)));
    // Only after the stack is written, since this is what lets sur_faute() go on to the next
    // thread. errno is restored because the signal can interrupt any code.
    fils_a_vider.fetch_sub(1);
    errno = e;
}

const char* nom_faute(int sig) {
    switch (sig) {
        case SIGSEGV: return "Segmentation fault";
        case SIGFPE: return "Floating-point exception";
        case SIGABRT: return "Aborted";
        case SIGBUS: return "Bus error";
        case SIGILL: return "Illegal instruction";
    }
    return "Fatal signal";
}

extern "C" void sur_faute(int sig) {
    // A fault during the dump finds the flag set and goes straight to the default action, instead
    // of starting another dump.
    if (!vidage_en_cours.exchange(true)) {
        const pid_t moi = static_cast<pid_t>(::syscall(SYS_gettid));
        ecrire_brut("Fatal error: ");
        ecrire_brut(nom_faute(sig));
        ecrire_brut("\n\nCurrent thread:");
        ecrire_pile_courante(moi);
        // The other threads write their own stacks from a signal of their own.
        int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            char tampon[4096];
            for (;;) {
                // Read by direct system call because opendir() allocates memory, and the fault may
                // have struck inside the allocator.
                long n = ::syscall(SYS_getdents64, dir, tampon, sizeof tampon);
                if (n <= 0) break;
                for (long pos = 0; pos < n;) {
                    auto* d = reinterpret_cast<struct dirent64*>(tampon + pos);
                    // Records vary in length; moving on before the tests lets each "continue"
                    // below reach the next one.
                    pos += d->d_reclen;
                    if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
                    pid_t tid = static_cast<pid_t>(std::atol(d->d_name));
                    if (tid == moi) continue;
                    // Counted before the signal goes out, so the handler cannot subtract first. If
                    // sending fails, as for a thread that has just ended, the count is taken back.
                    fils_a_vider.fetch_add(1);
                    if (::syscall(SYS_tgkill, ::getpid(), tid, signal_piles()) != 0) {
                        fils_a_vider.fetch_sub(1);
                        continue;
                    }
                    // One thread at a time, so that stacks do not interleave; bounded wait.
                    for (int i = 0; i < 200 && fils_a_vider.load() > 0; ++i) {
                        // 200 waits of 5 ms: at most about one second for a thread that does not
                        // answer.
                        struct timespec ts{0, 5'000'000};
                        ::nanosleep(&ts, nullptr);
                    }
                    fils_a_vider.store(0);
                }
            }
            ::close(dir);
        }
        ecrire_brut("\n");
        if (fd_crash >= 0) ::fsync(fd_crash);
    }
    // End the process as the fault would have.
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

// Installs the handlers last, once the descriptor, the unwinder and the spare stack they rely on
// are ready. Returns false, with no handler installed, when the file cannot be opened or its
// header not written in full.
bool armer_journal_crash(const fs::path& chemin) {
    int fd = ::open(chemin.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    std::string entete = std::string("\n=== session ") + date + " ===\n";
    if (::write(fd, entete.data(), entete.size()) != static_cast<ssize_t>(entete.size())) {
        ::close(fd);
        return false;
    }
    ::fsync(fd);
    fd_crash = fd;
    // backtrace() loads its unwinder on first use: do it now, not inside a fault.
    void* cadres[4];
    ::backtrace(cadres, 4);

    // A stack overflow leaves no room to run a handler on the normal stack, hence these 64 KiB.
    // They are never freed, as the system keeps the address.
    static char* pile_secours = new char[1 << 16];
    stack_t ss{};
    ss.ss_sp = pile_secours;
    ss.ss_size = 1 << 16;
    ::sigaltstack(&ss, nullptr);

    struct sigaction sa{};
    sa.sa_handler = sur_faute;
    sigemptyset(&sa.sa_mask);
    // SA_NODEFER keeps the signal unblocked inside the handler, so the raise() that ends
    // sur_faute() takes effect at once.
    sa.sa_flags = SA_ONSTACK | SA_NODEFER;
    for (int s : {SIGSEGV, SIGFPE, SIGABRT, SIGBUS, SIGILL}) ::sigaction(s, &sa, nullptr);

    struct sigaction sp{};
    sp.sa_handler = sur_signal_piles;
    sigemptyset(&sp.sa_mask);
    // Restartable calls interrupted in the other threads resume after the stack is written.
    sp.sa_flags = SA_RESTART;
    ::sigaction(signal_piles(), &sp, nullptr);
    return true;
}

namespace {

[[noreturn]] void sur_terminate() {
    // An exception escaped a thread that has no guard: log it before the abort.
    try {
        // Null when terminate was called with no exception in flight.
        if (auto e = std::current_exception()) {
            journal::logger("main").exception(journal::Niveau::CRITICAL, e, "Exception non gérée dans le thread %s",
                                              nom_fil_courant());
        } else {
            journal::logger("main").critical("Exception non gérée dans le thread %s", nom_fil_courant());
        }
        journal::vider_tout();
    } catch (...) {
    }
    // Raises SIGABRT, so an armed crash log also receives the stacks.
    std::abort();
}

}  // namespace

namespace {

// FFmpeg writes its lines in pieces: gather them per thread until the line break.
thread_local std::string ligne_ffmpeg;

extern "C" void journal_ffmpeg(void* avcl, int niveau, const char* format, va_list args) {
    // FFmpeg leaves level filtering to the callback. Its numbers grow as severity falls, which is
    // why the tests below go from the most serious upwards.
    if (niveau > av_log_get_level()) return;
    char tampon[1024];
    int prefixe = 1;
    va_list copie;
    va_copy(copie, args);
    av_log_format_line2(avcl, niveau, format, copie, tampon, sizeof tampon, &prefixe);
    va_end(copie);
    ligne_ffmpeg += tampon;
    // An unfinished line stays in the thread's buffer until a later piece brings the line break.
    if (ligne_ffmpeg.empty() || ligne_ffmpeg.back() != '\n') return;
    std::string texte = ligne_ffmpeg.substr(0, ligne_ffmpeg.size() - 1);
    ligne_ffmpeg.clear();
    if (texte.empty()) return;
    journal::Niveau n = journal::Niveau::DEBUG;
    if (niveau <= AV_LOG_FATAL) n = journal::Niveau::CRITICAL;
    else if (niveau <= AV_LOG_ERROR) n = journal::Niveau::ERROR;
    else if (niveau <= AV_LOG_WARNING) n = journal::Niveau::WARNING;
    else if (niveau <= AV_LOG_INFO) n = journal::Niveau::INFO;
    // Camera addresses with their credentials, and the live output's addresses and stream keys,
    // appear in FFmpeg's own messages.
    std::string propre = store::url_sans_identifiants(masquer_secrets(texte));
    // A line that recueillir_ligne_av() accepts is logged at DEBUG whatever its severity. Both it
    // and the logger receive the masked text.
    if (video::recueillir_ligne_av(propre)) n = journal::Niveau::DEBUG;
    journal::logger("libav").journaliser(n, std::move(propre));
}

}  // namespace

void brancher_journaux_bibliotheques(bool verbose) {
    av_log_set_level(verbose ? AV_LOG_INFO : AV_LOG_WARNING);
    av_log_set_callback(journal_ffmpeg);
    // OpenCV 4.6 offers no way to take its lines: keep them to warnings and above.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_WARNING);
}

fs::path _setup_logging(bool verbose, const fs::path& dossier_logs) {
    vistrel::store::dossier_prive(dossier_logs);
    const fs::path fichier = dossier_logs / "vistrel.log";
    const auto bas = verbose ? journal::Niveau::DEBUG : journal::Niveau::INFO;
    journal::niveau_racine(bas);

    auto console = std::make_shared<DestinationConsole>();
    console->seuil(bas);
    // Throws when the file cannot be opened, before either destination has been added.
    auto tournant = std::make_shared<DestinationFichierTournant>(fichier);
    tournant->seuil(journal::Niveau::DEBUG);
    journal::ajouter_destination(console);
    journal::ajouter_destination(tournant);
    try {
        journal::ajouter_destination(journal::FIL());
    } catch (...) {
        // The engine then runs without the ring.
    }
    try {
        // The result is ignored too: without a crash log the engine still starts.
        armer_journal_crash(dossier_logs / "crash.log");
    } catch (...) {
    }
    std::set_terminate(sur_terminate);
    brancher_journaux_bibliotheques(verbose);
    return fichier;
}

}  // namespace vistrel_main
