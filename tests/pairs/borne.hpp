#pragma once
// The outer bound of a test's wait on an event (a line, an exit, a socket that accepts, a state
// another thread reaches): reached only by a fault, however loaded the machine; the wait ends
// as soon as the event comes.

namespace essai {

inline constexpr double BORNE_S = 60.0;

}  // namespace essai
