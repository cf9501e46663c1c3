#pragma once
// portavo's entry: the user's language setting and its repair, the single instance (a second start brings the
// running copy forward and ends), the start at logon that the user switched off, then the program's windows
// and the message loop.

#include <string>
#include <string_view>

#include "core/program.h"

// Reads the user's "Language" into CurrentLanguage. When it is not one of the 26 names: the machine-wide
// "Language" is set to "English" unless it is one of the first 24, and the user's language becomes "English",
// in CurrentLanguage and in the registry. The machine-wide value never becomes the user's language.
void CheckLanguageSetting();

// Whether this is the start at logon ("-mini" among the parameters, exactly) while the user switched it off
// ("AutoRun Check" reads "0"; an absent value counts as switched on).
bool AutoRunSwitchedOff();

// The running copy's answer to a second start, on the user-interface thread: a main window minimised is
// restored, a visible one brought to the top; one hidden in the tray is sent the activation message
// (1125, wParam 119, lParam 119) and shows itself.
void BringRunningCopyForward();

// Creates the program's windows through the application, the main window first. The program sets it to the
// shell's window creation before WinMain runs; tests put windows of their own here. Without one the entry
// creates no window and the program ends at once.
using CreateFormsFunction = void (*)();
extern CreateFormsFunction EntryCreateForms;

// How the entry ended: as the second copy, as a start at logon switched off, or after running the program.
enum class EntryOutcome { kSecondCopy, kAutoRunSwitchedOff, kRan };

// The entry's steps; makes the application object when none exists and ends it before it returns. The
// command line comes from vcl::SetCommandLine.
EntryOutcome RunEntry();

// The program's entry: RunEntry, exit code 0 on every path. The four arguments are not used.
int WinMain(void* hInstance, void* hPrevInstance, char* lpCmdLine, int nCmdShow);
