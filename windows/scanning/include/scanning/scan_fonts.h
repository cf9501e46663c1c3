#pragma once
// The fonts of the scan windows by the user's language: the character set of the language's script, and the
// larger size that Japanese wants.

#include <initializer_list>
#include <string>

#include "vcl/controls.h"

// 128 Japanese, 129 Korean, 134 Chinese Simplified, 204 Russian, 1 any other.
int ScanCharset(const std::string& language);
// 10 for Japanese, 8 for any other.
int ScanFontSize(const std::string& language);
// The current language's character set, and its size, to each control.
void SetScanCharset(std::initializer_list<vcl::TControl*> controls);
void SetScanFontSize(std::initializer_list<vcl::TControl*> controls);
