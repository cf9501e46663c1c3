/*
 * The shared program title, starting from the literal title, and the current language.
 */
#include "core/program.h"

SharedText AppTitle{std::string(kLiteralAppTitle)};
SharedText CurrentLanguage;
