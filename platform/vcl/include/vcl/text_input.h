#pragma once
// The text backend's other half: while it runs, lines read from a file descriptor (standard input) are played
// as the user's clicks and typing on the application's shown forms, through vcl/input.h, so that a program
// printed by the text backend can be worked from a terminal or a script. A command names a control by its
// component name and looks for it on the shown modal forms first (the innermost first), then on the other
// shown forms, the main form last. OWNER.NAME names a component that the form's component OWNER owns, such as
// a field of a compound control:
//
//   click NAME        clicks the control
//   type NAME TEXT    selects the whole text of the edit and types TEXT over it, key by key
//   select TEXT       clicks the label of the first shown tree node whose text begins with TEXT
//   dblclick TEXT     double-clicks that label
//   rclick TEXT       right-clicks that label (the node's pop-up menu, where it has one)
//   row NAME TEXT     clicks the first row of the list view NAME whose caption begins with TEXT
//   menu NAME         chooses the menu item
//   show NAME         prints the form NAME as the renderer draws it, after a line "---- NAME ----" (or
//                     "---- NAME (hidden) ----" and nothing else while it is not shown)
//
// What cannot be done (an unknown command, no such control, a hidden or disabled one) prints one line
// "input: ..." and changes nothing. Lines are at most kMaxInputLine bytes; a longer one is dropped whole.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/message_loop.h"

namespace vcl {

inline constexpr std::size_t kMaxInputLine = 1024;

struct TextInputSettings {
    int fd = 0;                 // read without blocking; the reading stops at its end
    std::uint32_t pollMs = 50;  // how often it is looked at, on the runtime clock
    // Where "show" and the "input:" lines go; standard output when empty.
    std::function<void(const std::string&)> write;
};

class TextInput {
  public:
    explicit TextInput(TextInputSettings settings = {});
    ~TextInput();
    TextInput(const TextInput&) = delete;
    TextInput& operator=(const TextInput&) = delete;

    // Plays one command line now (what a line read from the descriptor does).
    void Play(std::string_view line);

  private:
    void Read();

    TextInputSettings settings_;
    std::string pending_;
    bool dropping_ = false;  // inside a line longer than kMaxInputLine
    bool open_ = true;
    runtime::Timer timer_;
};

// With PORTAVO_UI=text, a TextInput on standard input; otherwise none.
std::unique_ptr<TextInput> InputFromEnvironment();

}  // namespace vcl
