/*
 * Holds the main window pointer, which stays null until something sets it.
 */
#include "core/main_window.h"

MainWindowView* MainWindow = nullptr;
