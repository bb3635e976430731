#pragma once
// How a log record's texts are written, whatever path they took, so that a text from outside
// can neither forge nor garble a line: a message is one line, its control characters escaped
// (a line break, ESC, NUL); a trace keeps its line breaks (LF: a stack, an error and its causes)
// and has its other control characters escaped. A text already escaped passes unchanged. Each
// line is bounded, whatever its source: past LIGNE_ECRITE_MAX characters (code points, once
// escaped) it is cut, followed by "… (+N caractères)", within the bound.
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace vistrel::journal {

inline constexpr std::size_t LIGNE_ECRITE_MAX = 2000;

std::string message_ecrit(std::string_view message);
std::string trace_ecrite(std::string_view trace);
// "Kind: message" then one line per cause (description_erreur), each message with its control
// characters escaped: an error's message from outside cannot make a trace line of its own.
std::string trace_erreur(std::exception_ptr erreur);

}  // namespace vistrel::journal
