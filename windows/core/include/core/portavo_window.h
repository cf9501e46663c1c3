#pragma once
// The base of portavo's windows besides the main window.

#include <string>

#include "vcl/vcl.h"

// A window of the program: its name is its global pointer's name, its window class its class name.
class TPortavoWindow : public vcl::TForm {
  public:
    TPortavoWindow(vcl::TComponent* AOwner, std::string name, std::string windowClass);
};
