#pragma once
// Data and settings routes; the providers keep the business logic. A route reads the request,
// calls a provider (off the event loop when it may block) or the hub, and answers the result.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vistrel/server/web_etat.hpp"

namespace vistrel::server {

// The pool the REST routes hand their blocking provider calls to. Three slow calls may hold
// three workers for seconds while fast calls (/api/image, /api/vformat, which themselves can
// wait 4 s on a silent camera) keep the rest, so it is sized well past both.
inline constexpr std::size_t API_FILS = 12;
http::PoolTravail& executeur_api();

// The request body as a JSON object: 400 "JSON illisible" for an empty, cut or non-text body,
// 400 "Objet JSON attendu" for any other value; a body over its limit lets its 413 through.
http::Tache<Json> _payload_objet(http::Requete& requete);

// The trace cursors of a `depuis` query ("1:57,2:12"): pieces without a non-empty key or a plain
// digit value (one that fits in 64 bits) are skipped; a later key wins.
Json lire_curseurs(std::string_view depuis);
// A camera id of a query: decimal, optional sign, blanks around; none otherwise.
std::optional<std::int64_t> lire_identifiant(std::string_view texte);
// The member of a /api/fov body that picks its provider: "courbe", "aller_zoom", "recadrage",
// "reset", or empty for the measure itself.
std::string choix_fov(const Json& corps);

class WebAPI {
public:
    static constexpr std::size_t CORPS_MAX = WebServer::CORPS_MAX;
    static constexpr std::size_t LENTS_MAX = 3;
    static constexpr std::size_t PHOTO_MAX = WebServer::PHOTO_MAX;

    // Runs `provider` on a worker. A slow call first takes one of LENTS_MAX places, in arrival
    // order, without holding a worker while it waits; the place comes back however the call ends
    // (result, error, or the waiting coroutine destroyed). Fast calls never wait for places.
    // Loop thread only. `provider` must be a named callable (see PoolTravail::executer).
    // With `annulation`, the wait can be abandoned (http::Annulee): the place comes back at
    // once while the provider runs on to its end on its worker.
    template <typename F>
    auto _executer(const F& provider, bool lent = false, http::Annulation* annulation = nullptr)
        -> http::Tache<std::invoke_result_t<F>> {
        if (!lent) co_return co_await executeur_api().executer(provider, annulation);
        auto ex = co_await asio::this_coro::executor;
        if (!_semaphore_lents) _semaphore_lents = std::make_shared<http::SemaphoreFifo>(ex, LENTS_MAX);
        auto semaphore = _semaphore_lents;
        co_await semaphore->acquerir(annulation);
        Place place{semaphore};
        co_return co_await executeur_api().executer(provider, annulation);
    }

    // Present once the first slow call has come.
    const std::shared_ptr<http::SemaphoreFifo>& semaphore_lents() const { return _semaphore_lents; }

private:
    struct Place {
        std::shared_ptr<http::SemaphoreFifo> s;
        explicit Place(std::shared_ptr<http::SemaphoreFifo> p) : s(std::move(p)) {}
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place() { s->liberer(); }
    };
    std::shared_ptr<http::SemaphoreFifo> _semaphore_lents;
};

// Registers the REST routes of this module under their handler names.
void installer_api(EtatWeb& etat);

}  // namespace vistrel::server
