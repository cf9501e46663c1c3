#pragma once
// Notices: what went wrong in a way the person who started the program can mend (a missing sandbox, a folder
// that cannot be written, a file set aside), told as one plain line on standard error, "<program>: <text>",
// whether tracing is on or not. Not for secrets, nor for what the trace already tells a developer.

#include <string>
#include <string_view>

namespace runtime {

// Writes the line in one piece; text from outside is escaped first (see PrintableText).
void Notice(std::string_view text);

// Outside text (names, messages from the network) made safe for one line of a terminal or a log: control
// characters and DEL become \n, \r, \t or \xHH, so that no text can end a line early or send a terminal
// escape sequence; other bytes pass unchanged.
std::string PrintableText(std::string_view text);

// The user's home folder: $HOME when it is an absolute path, else the account's home folder from the password
// database; empty when neither is known.
std::string HomeFolder();

}  // namespace runtime
