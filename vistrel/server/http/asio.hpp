#pragma once
// The one way in to Boost.Asio and Boost.Beast: Boost 1.74's awaitable header uses std::move and
// std::exchange without including <utility> under g++ 12.
#include <utility>

// g++ 12 takes the awaitable frame's sized delete for a mismatch with its allocation (a false
// alarm inside Asio, raised wherever a coroutine is instantiated).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace vistrel::server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

template <typename T = void>
using Tache = asio::awaitable<T>;

}  // namespace vistrel::server::http
