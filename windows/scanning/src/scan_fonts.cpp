/*
 * Chooses a font character set and size from the current language name and applies them to the
 * controls passed in. Four languages have their own character set code, and all others get 1.
 * Japanese gets size 10, and every other language 8. The language is read on each call, so later
 * changes need another call.
 */
#include "scanning/scan_fonts.h"

#include "core/program.h"

int ScanCharset(const std::string& language) {
    if (language == "Japanese") {
        return 128;
    }
    if (language == "Korean") {
        return 129;
    }
    if (language == "Chinese Simplified") {
        return 134;
    }
    if (language == "Russian") {
        return 204;
    }
    return 1;
}

int ScanFontSize(const std::string& language) {
    return language == "Japanese" ? 10 : 8;
}

void SetScanCharset(std::initializer_list<vcl::TControl*> controls) {
    const int charset = ScanCharset(CurrentLanguage.Get());
    for (vcl::TControl* c : controls) {
        c->Font.Charset = charset;
    }
}

void SetScanFontSize(std::initializer_list<vcl::TControl*> controls) {
    const int size = ScanFontSize(CurrentLanguage.Get());
    for (vcl::TControl* c : controls) {
        c->Font.Size = size;
    }
}
