#pragma once
// Notices: what went wrong in a way the person who started the program can mend (a missing sandbox, a folder
// that cannot be written, a file set aside), told as one plain line on standard error, "<program>: <text>",
// whether tracing is on or not. Not for secrets, nor for what the trace already tells a developer.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace runtime {

// Writes the line in one piece; text from outside is escaped first (see PrintableText).
void Notice(std::string_view text);

// Outside text (names, messages from the network) made safe for one line of a terminal or a log: control
// characters and DEL become \n, \r, \t or \xHH, so that no text can end a line early or send a terminal
// escape sequence; other bytes pass unchanged.
std::string PrintableText(std::string_view text);

// A program's command line against the flags it takes: "--help" or "-h" prints `usage` on standard output
// (exit code 0); an argument it does not know is named on standard error, "<program>: unknown argument
// 'ARG'", with the usage after it (exit code 2). Empty when the program may go on.
std::optional<int> CheckCommandLine(int argc, char** argv, std::string_view usage,
                                    std::initializer_list<std::string_view> flags = {});

// The user's home folder: $HOME when it is an absolute path, else the account's home folder from the password
// database; empty when neither is known.
std::string HomeFolder();

}  // namespace runtime
