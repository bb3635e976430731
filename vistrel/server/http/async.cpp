#include "vistrel/server/http/async.hpp"

#include <algorithm>

namespace vistrel::server::http {

Tache<> dormir(double s) {
    asio::steady_timer t(co_await asio::this_coro::executor, secondes(s));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

std::shared_ptr<EvenementAsync> EvenementAsync::creer(asio::any_io_executor ex) {
    return std::shared_ptr<EvenementAsync>(new EvenementAsync(std::move(ex)));
}

void EvenementAsync::set() {
    etat_ = true;
    for (auto& a : attentes_) {
        a->reveille = true;
        a->minuterie->cancel();
    }
    attentes_.clear();
}

void EvenementAsync::set_depuis_ailleurs() {
    asio::post(ex_, [soi = shared_from_this()] { soi->set(); });
}

Tache<> EvenementAsync::attendre() {
    co_await attendre_pour(std::nullopt);
}

Tache<bool> EvenementAsync::attendre_pour(std::optional<double> delai_s) {
    if (etat_) co_return true;
    if (delai_s && !(*delai_s > 0)) co_return false;
    auto soi = shared_from_this();  // the event outlives the wait
    auto a = std::make_shared<Attente>();
    a->minuterie = std::make_unique<asio::steady_timer>(ex_);
    if (delai_s) {
        a->minuterie->expires_after(secondes(*delai_s));
    } else {
        a->minuterie->expires_at(asio::steady_timer::time_point::max());
    }
    auto place = attentes_.insert(attentes_.end(), a);
    boost::system::error_code ec;
    co_await a->minuterie->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!a->reveille) {
        attentes_.erase(place);
        co_return false;
    }
    co_return true;
}

void Annulation::annuler() {
    if (annulee_) return;
    annulee_ = true;
    auto suivis = std::move(suivis_);
    for (auto& faible : suivis) {
        if (auto ev = faible.lock()) ev->set();
    }
}

void Annulation::suivre(const std::shared_ptr<EvenementAsync>& ev) {
    if (annulee_) {
        ev->set();
        return;
    }
    suivis_.push_back(ev);
}

Tache<> SemaphoreFifo::acquerir(Annulation* annulation) {
    if (annulation && annulation->annulee()) throw Annulee();
    if (libres_ > 0 && file_.empty()) {
        --libres_;
        co_return;
    }
    auto ev = EvenementAsync::creer(ex_);
    file_.push_back(ev);
    // A waiter destroyed before it resumes leaves the queue, or hands on the place it was given.
    struct Garde {
        SemaphoreFifo* s;
        std::shared_ptr<EvenementAsync> ev;
        bool obtenu = false;
        ~Garde() {
            if (obtenu) return;
            auto it = std::find(s->file_.begin(), s->file_.end(), ev);
            if (it != s->file_.end()) {
                s->file_.erase(it);
            } else if (ev->is_set()) {
                s->liberer();
            }
        }
    };
    Garde garde{this, ev};
    if (annulation) annulation->suivre(ev);
    co_await ev->attendre();  // liberer() hands its place over directly
    if (annulation && annulation->annulee()) throw Annulee();  // the guard gives back or leaves
    garde.obtenu = true;
}

void SemaphoreFifo::liberer() {
    if (!file_.empty()) {
        auto ev = file_.front();
        file_.pop_front();
        ev->set();
        return;
    }
    ++libres_;
}

bool Guichet::poster(std::function<void()> f) {
    std::lock_guard l(m_);
    if (!ex_) return false;
    asio::post(*ex_, std::move(f));
    return true;
}

void Guichet::fermer() {
    std::lock_guard l(m_);
    ex_.reset();
}

std::shared_ptr<EvenementAsync> lancer(asio::any_io_executor ex, Tache<> tache,
                                       std::function<void(std::exception_ptr)> fin) {
    auto fini = EvenementAsync::creer(ex);
    asio::co_spawn(ex, std::move(tache), [fini, fin = std::move(fin)](std::exception_ptr err) {
        if (fin) {
            try {
                fin(err);
            } catch (...) {
            }
        }
        fini->set();
    });
    return fini;
}

PoolTravail::PoolTravail(std::string prefixe, std::size_t fils) {
    garde_.emplace(ctx_.get_executor());
    for (std::size_t i = 0; i < fils; ++i) {
        fils_.emplace_back(prefixe + "-" + std::to_string(i), [this] { ctx_.run(); });
    }
}

PoolTravail::~PoolTravail() {
    garde_.reset();
    ctx_.stop();
    for (auto& f : fils_) f.joindre();
}

void PoolTravail::poster(std::function<void()> travail) { asio::post(ctx_, std::move(travail)); }

}  // namespace vistrel::server::http
